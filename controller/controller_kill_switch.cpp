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

// Gathers what the kill switch and host policy planners need from the connection, policy, config,
// grant and network, and runs their enforcers as named steps. The constructor gives both gatherers
// to the enforcers as callbacks, so the facts are read when an enforcer asks for them.
std::optional<int> port_of_url(const std::optional<http1::Url>& url) {
    if (!url) return std::nullopt;
    return url->port;
}

// The held grant's client address without its prefix length, or nullopt.
std::optional<std::string> client_address(const Json& grant) {
    // The object and key tests come before the lookup, because indexing a const object by a key it
    // lacks is not allowed.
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
    // Without an enrolment the kill switch is forbidden and off, whatever the policy or a leftover
    // local setting says.
    if (state() == constants::STATE_UNENROLLED) {
        in.mode = constants::POLICY_FORBIDDEN;
        in.choice = false;
    } else {
        in.mode = agent_policy_.mode("kill_switch");
        in.choice = truthy(config_.value("kill_switch"));
    }
    if (const auto host = config_.broker_host()) in.broker = connection_.known_addresses(*host);
    in.broker_port = port_of_url(config_.url("broker_url"));
    in.probe_port = port_of_url(config_.url("captive_probe_url"));
    in.resolvers = agent_policy_.dns_servers(config_.texts("dns_servers"));
    in.full_tunnel = connection_.full_tunnel();
    // Uses in.full_tunnel and in.resolvers, so both must be filled before this call.
    in.carried = site_plan::carried_routes(grant_.grant(), tunnel_->active_sites(), in.full_tunnel,
                                           Json(in.resolvers), connection_.route_map());
    in.portal = portal;
    in.portal_seconds = portal_seconds;
    return in;
}

Json AgentController::kill_switch() {
    return _step<Json>("_reconcile_kill_switch", nullptr, [&]() -> Json {
        return to_json(kill_switch_.reconcile_holding_way_back());
    });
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
    context.device_id = config_.device_uuid();
    // Without a device id the rest of the context keeps its defaults, so check device_id before
    // reading any other field.
    if (!context.device_id) return context;
    context.allow_remote_config = agent_policy_.allow_remote_config();
    if (const auto host = config_.broker_host())
        context.keep.hosts = connection_.known_addresses(*host);
    context.keep.peers = connection_.peer_endpoints();
    // A config without block_doh counts as true; that local value is then handed to the policy,
    // which gives the final answer.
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
