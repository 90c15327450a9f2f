// WireGuard interfaces of this host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "os_specific/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

struct WireGuardKeyPair {
    std::string private_key;  // a secret: never logged
    std::string public_key;
};

struct ManagedInterfaces {
    std::vector<std::string> names;
    bool complete = false;  // false when the enumeration may have missed some
    // The subset of `names` with a configuration of ours beside it: only
    // these can be attributed to the agent and taken down at start-up.
    std::vector<std::string> managed;
};

class TunnelBackend : public Backend {
  public:
    virtual WireGuardKeyPair generate_keypair() = 0;
    // Raise TunnelError on failure.
    virtual void up(const std::string& interface, const std::string& config) = 0;
    virtual void down(const std::string& interface) = 0;  // idempotent

    // Optional operations; the defaults say "not supported".
    // True only when the change was applied to the live interface in place.
    virtual bool sync(const std::string& /*interface*/, const std::string& /*config*/) {
        return false;
    }
    virtual std::optional<bool> is_up(const std::string& /*interface*/) { return std::nullopt; }
    // Peer detail for liveness grading; null when not supported.
    virtual Json state(const std::string& /*interface*/) { return nullptr; }
    virtual std::optional<ManagedInterfaces> managed_interfaces(const std::string& /*prefix*/) {
        return std::nullopt;
    }
};

}  // namespace quillmarsh::platform_dispatch
