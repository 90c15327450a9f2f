// The host firewall: the agent's own policy namespace and its kill switch.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

// What the user reads when a platform firewall will not take our rules,
// whichever firewall it is.
inline constexpr const char* FIREWALL_REFUSED_REASON =
    "Quillmarsh couldn't load its blocking rules into this device's firewall.";
inline constexpr const char* FIREWALL_FAILED_REASON =
    "Quillmarsh couldn't change this device's firewall.";
inline constexpr const char* FIREWALL_POLICY_REFUSED_REASON =
    "Quillmarsh couldn't load your workplace's firewall rules into this device's firewall.";

class HostFirewallBackend : public Backend {
  public:
    // apply and arm_kill_switch raise PolicyRefused (with refusals) or another
    // AgentError with a reason.
    virtual Json apply(const Json& rules) = 0;
    virtual void clear() = 0;
    virtual Json arm_kill_switch(const Json& rules) = 0;
    // True when nothing of the kill switch remains; idempotent.
    virtual bool disarm_kill_switch() = 0;
    // (supported, reason): declared, touches nothing.
    virtual std::pair<bool, std::string> kill_switch_capability() const = 0;
    // Optional: `available` and `fingerprint` of what is loaded.
    virtual std::optional<Json> current(bool /*kill_switch*/) { return std::nullopt; }
    // Readies one of the service's own sockets to pass an armed kill switch
    // (the captive-portal probe's); false when this platform has no such
    // opening. Only a privileged process can do it, which keeps the opening
    // the service's.
    virtual bool prepare_recovery_socket(int /*fd*/) { return false; }
};

}  // namespace quillmarsh::platform_dispatch
