// The tunnel fleet: one WireGuard tunnel per granted site.
//
// This build holds no site managers yet, so the fleet answers as a fleet with
// nothing up: no sites, no liveness, nothing to take down.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::tunnel {

class MultiTunnelManager {
  public:
    virtual ~MultiTunnelManager() = default;
    // Whether any site's tunnel is up.
    virtual bool any_up() const { return false; }
    // The worst liveness grade of the up sites; null when none is up.
    virtual Json liveness() const { return nullptr; }
    // Site id -> {up, interface, verified, liveness}.
    virtual Json site_states() const { return Json::object(); }
    virtual Json refresh_liveness() { return Json::object(); }
    // Interfaces taken down.
    virtual std::vector<std::string> down() { return {}; }

    // Makes the tunnels match the grant. Never raises for one site's failure.
    // {"sites": [site result...], "connected": n, "orphaned": [...],
    //  "any_failed": bool, "reason": the grant's blocked_reason or null}.
    virtual Json reconcile(const Json& grant, const std::string& /*private_key*/,
                           bool /*full_tunnel*/, const Json& /*resolvers*/,
                           const Json& /*resolved_hosts*/, double /*now*/) {
        Json reason = nullptr;
        if (grant.is_object() && grant.contains("blocked_reason") &&
            !(grant.contains("connectable") && grant["connectable"] == true))
            reason = grant["blocked_reason"];
        return Json{{"sites", Json::array()},
                    {"connected", 0},
                    {"orphaned", Json::array()},
                    {"any_failed", false},
                    {"reason", reason}};
    }
    // Start-up pass over records {"interface", "managed"} found on the host:
    // {"removed": [...], "held": [...], "unattributed": [...]}.
    virtual Json settle_leftovers(const Json& /*records*/) {
        return Json{
            {"removed", Json::array()}, {"held", Json::array()}, {"unattributed", Json::array()}};
    }
};

}  // namespace quillmarsh::tunnel
