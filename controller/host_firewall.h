// What the kill switch and the host policy share about the host firewall:
// how its backend is reached, how a change is read back, and the typed
// result of one enforcement.
//
// After every change the host is read back: what is recorded is what the
// host reports, not what was asked for. A reading of null means the host
// could not be asked, never that the rules are gone.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::platform_dispatch {
class HostFirewallBackend;
class FirewallBootstrapBackend;
}  // namespace quillmarsh::platform_dispatch

namespace quillmarsh::service {

// Sentences the kill switch's and the host policy's answers share, so the two
// say the same thing the same way.
inline constexpr const char* GUARD_FORBIDS =
    "Quillmarsh didn't change this device's firewall: the privileged service isn't running that "
    "part.";
inline constexpr const char* ALREADY_VERIFIED = "Already in force; nothing changed.";
inline constexpr const char* ALREADY_UNCHECKED =
    "Already in force; this device couldn't be re-checked.";
inline constexpr const char* NO_BACKEND_ENFORCE =
    "Quillmarsh can't program the firewall on this operating system yet.";

// The platform's firewall backends, looked up on every use so that a backend
// installed later (or removed) is seen. Defaults to the platform registry.
struct FirewallBackends {
    std::function<std::shared_ptr<platform_dispatch::HostFirewallBackend>()> host_firewall;
    std::function<std::shared_ptr<platform_dispatch::FirewallBootstrapBackend>()> bootstrap;
    static FirewallBackends platform();
};

// The result of making the host match one plan.
struct Enforcement {
    bool applied = false;
    bool changed = false;
    bool dry_run = false;
    std::optional<std::string> reason;
    std::vector<std::string> refusals;
    std::optional<bool> verified;  // null: nobody could look
};

// {applied, changed, dry_run, reason, refusals, verified}
Json to_json(const Enforcement& enforcement);

class HostFirewallReadback {
  public:
    explicit HostFirewallReadback(FirewallBackends backends);

    std::shared_ptr<platform_dispatch::HostFirewallBackend> backend() const;
    std::shared_ptr<platform_dispatch::FirewallBootstrapBackend> bootstrap() const;
    // The host's {available, fingerprint}, or null when it could not be read.
    Json read(const std::shared_ptr<platform_dispatch::HostFirewallBackend>& backend,
              bool kill_switch) const;
    // (mark, verified) right after a change: the fingerprint to compare
    // later passes with, and whether the host could be read at all.
    std::pair<Json, std::optional<bool>> record(
        const std::shared_ptr<platform_dispatch::HostFirewallBackend>& backend,
        bool kill_switch) const;
    // true: as recorded; false: drifted; null: nobody could look.
    std::optional<bool> verify(const Json& mark, bool kill_switch) const;

  private:
    FirewallBackends backends_;
};

}  // namespace quillmarsh::service
