// WireGuard interfaces of this host.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/backend.h"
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

// One time budget shared by every bring-up this thread starts while the
// scope lives: a reconcile of several sites ends within one budget, not one
// budget a site, so a caller holding a lock waits a bounded time however
// many sites there are. Teardowns are not held to it: cleaning up must not be
// cut short because a bring-up used the time.
class SharedBringUpDeadline {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    explicit SharedBringUpDeadline(time_point until) : previous_(slot()) {
        slot() = previous_ ? std::min(*previous_, until) : until;
    }
    ~SharedBringUpDeadline() { slot() = previous_; }
    SharedBringUpDeadline(const SharedBringUpDeadline&) = delete;
    SharedBringUpDeadline& operator=(const SharedBringUpDeadline&) = delete;
    // The innermost scope's deadline on this thread, if any.
    static std::optional<time_point> current() { return slot(); }

  private:
    static std::optional<time_point>& slot() {
        static thread_local std::optional<time_point> deadline;
        return deadline;
    }
    std::optional<time_point> previous_;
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
