// The host policy: fetch the organisation's rules for this device's own
// firewall, let the planner turn them into checked rules, load them into the
// agent's own namespace of the host firewall, read the host back, and answer
// the Protection tab.
//
// No rules is not the same as no answer: every failure is reported as not
// computed (or as the held plan gone stale), never as an empty plan, and a
// failed refresh leaves whatever was loaded in force. Enforcements run one
// at a time (the loop's timer and IPC callers); the record is published
// under its own short mutex.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host_firewall.h"
#include "policy/host_policy.h"
#include "utils/json.h"

namespace quillmarsh::broker {
class BrokerClient;
}

namespace quillmarsh::service {

// One enforcement of a host policy plan. `stale` marks the replay of the last
// enforcement after a refresh failed; it counts nothing.
struct HostPolicyEnforcement : Enforcement {
    long long added = 0;
    long long removed = 0;
    long long rules = 0;
    bool stale = false;
};

// The fresh form {applied, changed, added, removed, rules, dry_run, reason,
// refusals, verified}, or the stale replay {applied, changed, stale,
// verified, dry_run, reason, refusals}.
Json to_json(const HostPolicyEnforcement& enforcement);

class HostPolicyEnforcer {
  public:
    // What the plan needs from the rest of the agent, asked on every refresh.
    struct Context {
        std::optional<std::string> device_id;  // none: not enrolled
        bool allow_remote_config = true;
        bool block_doh = true;
        bool tunnel_up = false;
        std::optional<std::string> client_address;  // the grant's, without its prefix
        host_policy::Allowances keep;
    };
    struct Sources {
        std::function<Context()> context;
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
    };

    HostPolicyEnforcer(Sources sources, const HostFirewallReadback& firewall);

    // Fetches, plans and enforces; the Protection tab's answer. Raises
    // DeviceRevoked; every other failure is an answer.
    Json refresh();
    // The last answer without a refresh; null before the first.
    Json last() const;

  private:
    Json failure(const std::string& sentence) const;
    HostPolicyEnforcement enforce(const Json& plan);

    Sources sources_;
    const HostFirewallReadback& firewall_;

    struct Record {
        Json last_plan;  // the last computed plan, even when enforcing it failed
        std::optional<HostPolicyEnforcement> last_enforcement;
        Json rules;  // the rules last loaded successfully; null before the first
        Json mark;   // fingerprint read back after the last load, or null
    };
    std::mutex reconcile_mutex_;
    mutable std::mutex mutex_;
    Record record_;
};

}  // namespace quillmarsh::service
