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
};

}  // namespace quillmarsh::tunnel
