// One site's WireGuard tunnel: makes the live interface match the site grant.
//
// The manager only sequences. reconcile_action decides, wg_config renders, the
// platform backend touches the host, and every host change passes the
// host-mutation guard (off the real path the manager logs what it would do and
// records the state as if it had). What it records is what the host reports:
// after every change the interface is read back, a teardown counts only once
// the interface is confirmed gone, and a kept interface that vanished is
// rebuilt at once.
//
// A manager is driven by one fleet worker at a time; its recorded state is
// published under a short lock so status readers on other threads see a whole
// record. Only `observe_liveness` asks the backend for peer detail; `liveness`
// grades the stored observation and runs no tool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/backends/tunnel_backend.h"
#include "tunnel/grant_state.h"
#include "tunnel/liveness.h"
#include "tunnel/reconcile_action.h"
#include "tunnel/wg_config.h"
#include "utils/json.h"

namespace quillmarsh::tunnel {

// Site outcomes, shared with the fleet.
inline constexpr const char* SITE_CONNECTED = "connected";
inline constexpr const char* SITE_FAILED = "failed";
inline constexpr const char* SITE_UNAVAILABLE = "unavailable";
inline constexpr const char* SITE_IDLE = "idle";
inline constexpr const char* SITE_NO_APPS = "no_apps";

// User sentences naming a site by its `name` (a fallback when absent or empty).
std::string _no_apps_reason(const Json& name);
std::string _unresolved_reason(const Json& name);
std::string _teardown_failure_reason(const Json& name);
std::string _site_failure_reason(const Json& name);

inline constexpr const char* NO_BACKEND_REASON =
    "Quillmarsh can't manage a VPN connection on this system yet.";
inline constexpr const char* NOT_PRESENT_REASON =
    "Quillmarsh couldn't finish setting up the connection to your firewall. It will keep trying.";

// A kept interface that had vanished from the host and was rebuilt.
inline constexpr const char* REBUILT_REASON =
    "The connection to this location had dropped, so Quillmarsh set it up again.";

struct ManagerOptions {
    std::function<double()> clock;      // epoch seconds; the system clock by default
    std::function<double()> monotonic;  // seconds; the steady clock by default
    std::function<void(double)> sleep;  // seconds; a real sleep by default
    // The host-mutation guard; dryrun::may_mutate_host by default.
    std::function<bool()> may_mutate;
    double settle_seconds = liveness::SETTLE_SECONDS;
    double poll_seconds = liveness::SETTLE_POLL_SECONDS;
};

class TunnelManager {
  public:
    using Backend = platform_dispatch::TunnelBackend;

    // Without a backend, the platform's tunnel backend is resolved on first
    // use and kept.
    explicit TunnelManager(std::shared_ptr<Backend> backend = nullptr,
                           std::string interface = wg_config::DEFAULT_INTERFACE,
                           ManagerOptions options = {});
    virtual ~TunnelManager() = default;
    TunnelManager(const TunnelManager&) = delete;
    TunnelManager& operator=(const TunnelManager&) = delete;

    // Makes the live tunnel match `grant` (already projected onto this site).
    // {"action", "reason", "interface", "unresolved", "verified", "liveness",
    //  ["removed" on drop,] "dry_run"}. Raises TunnelError, TunnelConfigError
    // or what the backend's `up` raises when the tunnel cannot come up; the
    // state is then not recorded as up.
    virtual Json reconcile(const Json& grant, const std::string& private_key,
                           bool full_tunnel = false, const Json& resolvers = nullptr,
                           const Json& resolved_hosts = nullptr,
                           std::optional<double> now = std::nullopt);

    // Tears the tunnel down and reads it back. The interface taken down, or
    // nullopt when there was none or it is still present afterwards.
    virtual std::optional<std::string> down();

    // Grade of the stored observation at `now` (the clock by default).
    Json liveness(std::optional<double> now = std::nullopt) const;
    // Reads the peer detail (waiting up to `settle` seconds for a first
    // handshake), stores and returns the observation; null when it did not look.
    Json observe_liveness(double settle = 0.0, std::optional<double> now = std::nullopt);

    // A copy of the recorded state.
    TunnelState state() const;
    bool is_up() const;
    const std::string& interface_name() const { return interface_; }

    // The host already has this manager's interface up (found at start-up):
    // recorded as up with no grant, so the next decision rebuilds or drops it.
    void adopt_present_interface();

  protected:
    std::shared_ptr<Backend> backend();
    bool may_mutate() const;
    double clock_now() const;

  private:
    std::optional<bool> _confirm(const std::optional<std::string>& interface);
    std::optional<bool> _confirmed(const std::string& interface);
    bool _sync(const wg_config::Rendered& rendered);
    void _teardown(const std::string& interface);
    std::pair<reconcile_action::Action, std::optional<bool>> _apply(
        const wg_config::Rendered& rendered, bool in_place);

    std::shared_ptr<Backend> backend_;
    bool backend_resolved_ = false;
    std::mutex backend_mutex_;
    std::string interface_;
    ManagerOptions options_;
    mutable std::mutex state_mutex_;
    TunnelState state_;
};

}  // namespace quillmarsh::tunnel
