// The coordinator's side of the kill switch and the host policy: gathering
// what their planners need from the other concerns. The enforcement itself
// lives in KillSwitchEnforcer and HostPolicyEnforcer.
#include "agent_controller.h"
#include "tunnel/site_plan.h"
#include "utils/constants.h"

namespace quillmarsh::service {
namespace {

// The broker's port from its URL: written, or the scheme's own; none when
// the URL cannot be read, which leaves every port of the broker open.
std::optional<int> broker_port(const Json& url) {
    if (!url.is_string()) return std::nullopt;
    const std::string text = url.get<std::string>();
    const auto scheme = text.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string rest = text.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    const auto close = rest.rfind(']');
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        const std::string digits = rest.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int port = std::stoi(digits);
        return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
    }
    const std::string name = text.substr(0, scheme);
    if (name == "https") return 443;
    if (name == "http") return 80;
    return std::nullopt;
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
    in.routes = _protected_routes();
    in.peers = _peer_endpoints();
    const auto [portal, portal_seconds] = network_.captive_now();
    if (state() == constants::STATE_UNENROLLED) {
        in.mode = constants::POLICY_FORBIDDEN;
        in.choice = false;
    } else {
        in.mode = agent_policy_.mode("kill_switch");
        in.choice = truthy(config_.value("kill_switch"));
    }
    if (const auto host = _broker_host()) in.broker = _known_addresses(*host);
    in.broker_port = broker_port(config_.value("broker_url"));
    in.resolvers = agent_policy_.dns_servers(config_.texts("dns_servers"));
    in.full_tunnel = _full_tunnel();
    in.carried = site_plan::carried_routes(grant_.grant(), tunnel_->active_sites(), in.full_tunnel,
                                           Json(in.resolvers), route_map());
    in.portal = portal;
    in.portal_seconds = portal_seconds;
    return in;
}

Json AgentController::_reconcile_kill_switch() {
    return to_json(kill_switch_.reconcile());
}

Json AgentController::kill_switch() {
    return _reconcile_kill_switch();
}

Json AgentController::set_kill_switch(bool enabled) {
    return kill_switch_.set_choice(enabled);
}

Json AgentController::settle_pf_anchors() {
    return kill_switch_.settle_anchors();
}

Json AgentController::settle_kill_switch() {
    return kill_switch_.settle();
}

HostPolicyEnforcer::Context AgentController::_host_policy_context() {
    HostPolicyEnforcer::Context context;
    context.device_id = device_uuid();
    if (!context.device_id) return context;
    context.allow_remote_config = agent_policy_.allow_remote_config();
    if (const auto host = _broker_host()) context.keep.hosts = _known_addresses(*host);
    context.keep.peers = _peer_endpoints();
    context.block_doh =
        agent_policy_.block_doh(truthy(config_.copy().value("block_doh", Json(true))));
    context.tunnel_up = tunnel_->any_up();
    context.client_address = client_address(grant_.grant());
    return context;
}

Json AgentController::host_policy() {
    return host_policy_.refresh();
}

Json AgentController::last_host_policy() const {
    return host_policy_.last();
}

}  // namespace quillmarsh::service
