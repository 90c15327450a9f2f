/*
 * Compares what a running tunnel was built from with what a new grant asks for, and picks one
 * action with an optional reason. The checks in decide run from the most disruptive outcome down
 * to no change and the first match wins, so their order is part of the result.
 */
#include "tunnel/reconcile_action.h"

namespace quillmarsh::reconcile_action {

const char* action_name(Action action) noexcept {
    switch (action) {
        case Action::KEEP:
            return "keep";
        case Action::UPDATE:
            return "update";
        case Action::RESTART:
            return "restart";
        case Action::DROP:
            return "drop";
    }
    return "keep";
}

Decision decide(const tunnel::TunnelState& state, const Json& grant, bool full_tunnel,
                const Json& resolvers, double /*now*/, const Json& resolved_hosts) {
    if (!grant.is_object() || grant.value("connectable", false) != true) {
        const Json reason = grant.is_object() ? grant.value("blocked_reason", Json()) : Json();
        return {Action::DROP, reason.is_string() && !reason.get<std::string>().empty()
                                  ? reason.get<std::string>()
                                  : std::string(DROP_FALLBACK_REASON)};
    }
    // No reason is given, since no running tunnel has changed.
    if (!state.is_up || !state.interface) return {Action::RESTART, std::nullopt};

    const std::string iface =
        tunnel::interface_fingerprint(grant, full_tunnel, resolvers, resolved_hosts);
    if (iface != state.interface_fingerprint) {
        return {Action::RESTART, std::string(RESTART_CHANGED_REASON)};
    }
    // The interface fingerprints matched above, so a difference here lies outside what a rebuild
    // must carry.
    if (tunnel::fingerprint(grant, full_tunnel, resolvers, resolved_hosts) !=
        state.grant_fingerprint)
        return {Action::UPDATE, std::string(RESTART_CHANGED_REASON)};
    return {Action::KEEP, std::nullopt};
}

}  // namespace quillmarsh::reconcile_action
