// What to do with a site's live tunnel given a new grant. Pure.
//
//  - DROP: the grant no longer allows this tunnel (absent, or not connectable).
//  - RESTART: nothing is applied yet, or something changed that only a fresh
//    interface carries: the client address or any input of the routes (apps,
//    routing mode, resolvers, resolved addresses). Routes reach the host's
//    routing table only when the interface is built, so a changed resolution
//    map is never applied in place.
//  - UPDATE: only the peer changed (key, endpoint, keepalive); WireGuard can
//    take that on the live interface and existing connections survive.
//  - KEEP: nothing that shapes the tunnel changed.
#pragma once

#include <optional>
#include <string>

#include "tunnel/grant_state.h"
#include "utils/json.h"

namespace quillmarsh::reconcile_action {

enum class Action { KEEP, UPDATE, RESTART, DROP };

// "keep", "update", "restart", "drop".
const char* action_name(Action action) noexcept;

// Drop reasons are shown to the user as the site's reason. Restart and update
// decisions carry why the tunnel changed; the manager reports it only when the
// connections through the tunnel actually dropped (a rebuild).
inline constexpr const char* DROP_FALLBACK_REASON =
    "Your access to this location isn't available right now.";
inline constexpr const char* RESTART_CHANGED_REASON =
    "Your access changed, so Quillmarsh reconnected to this location.";

struct Decision {
    Action action = Action::KEEP;
    std::optional<std::string> reason;
};

Decision decide(const tunnel::TunnelState& state, const Json& grant, bool full_tunnel,
                const Json& resolvers, double now, const Json& resolved_hosts);

}  // namespace quillmarsh::reconcile_action
