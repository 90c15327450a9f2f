// The coordinator's side of the kill switch and the host policy: gathering
// what their planners need from the other concerns. The enforcement itself
// lives in KillSwitchEnforcer and HostPolicyEnforcer.
#include "agent_controller.h"
#include "platform/backends/host_firewall.h"
#include "tunnel/site_plan.h"
#include "utils/constants.h"
#include "utils/http1.h"

namespace quillmarsh::service {
namespace {

// A configured URL (the broker's, the captive probe's), or none when it
// cannot be read: then the broker's every port stays open and the probe gets
// no opening.
std::optional<http1::Url> configured_url(const Json& url) {
    if (!url.is_string()) return std::nullopt;
    try {
        return http1::parse_url(url.get<std::string>());
    } catch (const http1::Error&) {
        return std::nullopt;
    }
}

std::optional<int> port_of_url(const Json& url) {
    const auto parsed = configured_url(url);
    if (!parsed) return std::nullopt;
    return parsed->port;
}

// The held grant's client address without its prefix length, or nullopt.
std::optional<std::string> client_address(const Json& grant) {
    if (!grant.is_object() || !grant.contains("assigned_client_ip") ||
        !grant["assigned_client_ip"].is_string())
        return std::nullopt;
    std::string text = grant["assigned_client_ip"].get<std::string>();
    if (const auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
    return text;
}

}  // namespace

kill_switch::Inputs AgentController::_kill_switch_inputs() {
    kill_switch::Inputs in;
    in.routes = connection_.protected_routes();
    in.peers = connection_.peer_endpoints();
    const auto [portal, portal_seconds] = network_.captive_now();
    if (state() == constants::STATE_UNENROLLED) {
        in.mode = constants::POLICY_FORBIDDEN;
        in.choice = false;
    } else {
        in.mode = agent_policy_.mode("kill_switch");
        in.choice = truthy(config_.value("kill_switch"));
    }
    if (const auto host = _broker_host()) in.broker = connection_.known_addresses(*host);
    in.broker_port = port_of_url(config_.value("broker_url"));
    in.probe_port = port_of_url(config_.value("captive_probe_url"));
    in.resolvers = agent_policy_.dns_servers(config_.texts("dns_servers"));
    in.full_tunnel = connection_.full_tunnel();
    in.carried = site_plan::carried_routes(grant_.grant(), tunnel_->active_sites(), in.full_tunnel,
                                           Json(in.resolvers), connection_.route_map());
    in.portal = portal;
    in.portal_seconds = portal_seconds;
    return in;
}

Json AgentController::_reconcile_kill_switch() {
    return _step<Json>("_reconcile_kill_switch", nullptr, [&]() -> Json {
        std::lock_guard<std::mutex> lock(way_back_mutex_);
        Json plan = to_json(kill_switch_.reconcile());
        _hold_way_back(plan, kill_switch_.armed());
        return plan;
    });
}

std::vector<std::string> AgentController::_names_to_hold() const {
    std::vector<std::string> names;
    if (const auto broker_host = _broker_host()) names.push_back(*broker_host);
    if (const auto probe_host = _probe_host_to_hold()) names.push_back(*probe_host);
    return names;
}

std::optional<std::string> AgentController::_probe_host_to_hold() const {
    if (!kill_switch::arming(agent_policy_.mode("kill_switch"),
                             truthy(config_.value("kill_switch")))
             .armed)
        return std::nullopt;
    const auto probe = configured_url(config_.value("captive_probe_url"));
    if (!probe || kill_switch::canonical_address(probe->host)) return std::nullopt;
    return probe->host;
}

// While the switch blocks, the broker and the captive-portal probe are
// reached at the very addresses its rules let through, never by a lookup the
// block would stop (the resolvers may be unreachable, or answer addresses the
// rules do not name); the probe's sockets are readied for the probe's own
// opening. Once the switch stops blocking, names are looked up again. The
// caller holds way_back_mutex_.
void AgentController::_hold_way_back(const Json& plan, bool armed) {
    const Json desired = plan.value("desired", Json());
    std::vector<std::pair<std::string, http1::HeldHost>> hold;
    if (armed && desired.is_object() && !shutting_down()) {
        const auto broker = configured_url(config_.value("broker_url"));
        if (broker && desired["hosts"].is_array())
            hold.emplace_back(
                broker->host,
                http1::HeldHost{desired["hosts"].get<std::vector<std::string>>(), {}});
        const auto probe = configured_url(config_.value("captive_probe_url"));
        const auto backend = firewall_.backend();
        if (probe && backend && !desired["probe_port"].is_null()) {
            std::vector<std::string> addresses = connection_.known_addresses(probe->host);
            if (addresses.empty() && kill_switch::canonical_address(probe->host))
                addresses.push_back(probe->host);
            hold.emplace_back(probe->host, http1::HeldHost{std::move(addresses), [backend](int fd) {
                                                               backend->prepare_recovery_socket(fd);
                                                           }});
        }
    }
    std::vector<std::string> names;
    for (const auto& [name, held] : hold) names.push_back(name);
    for (const auto& name : std::exchange(held_names_, names)) http1::hold_host(name, {});
    for (auto& [name, held] : hold) http1::hold_host(name, std::move(held));
}

Json AgentController::kill_switch() {
    return _reconcile_kill_switch();
}

Json AgentController::settle_pf_anchors() {
    return _step<Json>("settle_pf_anchors", nullptr,
                       [&]() -> Json { return kill_switch_.settle_anchors(); });
}

Json AgentController::settle_kill_switch() {
    return _step<Json>("settle_kill_switch", nullptr,
                       [&]() -> Json { return kill_switch_.settle(); });
}

HostPolicyEnforcer::Context AgentController::_host_policy_context() {
    HostPolicyEnforcer::Context context;
    context.device_id = device_uuid();
    if (!context.device_id) return context;
    context.allow_remote_config = agent_policy_.allow_remote_config();
    if (const auto host = _broker_host()) context.keep.hosts = connection_.known_addresses(*host);
    context.keep.peers = connection_.peer_endpoints();
    context.block_doh =
        agent_policy_.block_doh(truthy(config_.copy().value("block_doh", Json(true))));
    context.tunnel_up = tunnel_->any_up();
    context.client_address = client_address(grant_.grant());
    return context;
}

Json AgentController::host_policy() {
    return _step<Json>("host_policy", nullptr, [&]() -> Json { return host_policy_.refresh(); });
}

}  // namespace quillmarsh::service
