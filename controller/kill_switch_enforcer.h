// The kill switch: asks the planner what the switch should be doing, makes
// the host firewall match, reads the host back, and reports only blocking
// that happened. Also the start-up passes that wire the platform firewall up
// and clear a switch a dead run left armed.
//
// Reconciles run one at a time (the loop, connect, IPC readers); the record
// is published under its own short mutex for the status answer. Once
// `stopping` answers true the switch is never armed again, so the teardown's
// clearing is final.
//
// While the switch blocks, the broker and the captive probe are reached at
// the addresses its rules let through, never by a lookup the block would
// stop: `reconcile_holding_way_back` holds those names to the plan's
// addresses, and releases them once the switch stops blocking.
//
// Locks, outermost first: the way-back lock (a reconcile and its hold run as
// one), the reconcile lock, the record's short mutex.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_firewall.h"
#include "policy/kill_switch.h"
#include "utils/json.h"

namespace quillmarsh::agent_policy {
class AgentPolicy;
}

namespace quillmarsh::service {

class ConfigStore;

// What the planner answered, and what enforcing it did.
struct KillSwitchPlan {
    std::string state;
    bool engaged = false;
    // Null only when no plan could be worked out at all.
    std::optional<bool> armed, forced, user_may_disable;
    std::optional<std::string> reason;
    Json desired;  // the rules to load while engaged, or null
    Enforcement enforcement;
};

// The status answer's part: nothing is claimed before the first reconcile.
struct KillSwitchSummary {
    std::optional<std::string> state;
    bool engaged = false;
    std::optional<bool> armed, forced, user_may_disable;
    std::optional<std::string> reason;
    std::optional<bool> verified;
};

// {state, engaged, armed, forced, user_may_disable, reason, desired, enforcement}
Json to_json(const KillSwitchPlan& plan);
// {state, engaged, armed, forced, user_may_disable, reason, verified}
Json to_json(const KillSwitchSummary& summary);

class KillSwitchEnforcer {
  public:
    struct Sources {
        // The planner's inputs that other concerns hold (mode and choice,
        // routes, carried routes, peers, broker, resolvers, portal). The
        // platform refusal and the remembered way back are filled in here.
        std::function<kill_switch::Inputs()> gather;
        // True once the service began stopping.
        std::function<bool()> stopping;
        // The held addresses of a host name, never a lookup.
        std::function<std::vector<std::string>(const std::string&)> known_addresses;
    };

    KillSwitchEnforcer(Sources sources, const HostFirewallReadback& firewall, ConfigStore& config,
                       agent_policy::AgentPolicy& policy);

    // The plan with its enforcement; never raises.
    KillSwitchPlan reconcile();
    // reconcile(), then the broker's and the probe's names held to what the
    // plan lets through (or released); never raises. A later reconcile's
    // release is never undone by an earlier one's hold.
    KillSwitchPlan reconcile_holding_way_back();
    // The names whose addresses must be known before the switch blocks
    // lookups: the broker's, and the captive probe's while the switch may
    // arm (none for a literal).
    std::vector<std::string> names_to_hold() const;
    // The user's choice; refused (and not stored) while the org pins the
    // switch. {kill_switch, refused, reason, state}; works without the broker.
    Json set_choice(bool enabled);
    KillSwitchSummary summary() const;
    // Whether this process last armed the switch on the host.
    bool armed() const;

    // Start-up: wire the platform firewall up ({changed, reason}).
    Json settle_anchors();
    // Start-up and teardown: remove whatever switch is loaded ({cleared, reason}).
    Json settle();

  private:
    std::optional<std::string> platform_refusal() const;
    Enforcement enforce(KillSwitchPlan& plan);
    // Routes and peers: a failed lookup or a dropped grant while blocking must
    // not strip the way back, so the last non-empty sets stand in for empty ones.
    void remember_way_back(kill_switch::Inputs& in);
    // The caller holds way_back_mutex_.
    void hold_way_back(const KillSwitchPlan& plan, bool armed);

    Sources sources_;
    const HostFirewallReadback& firewall_;
    ConfigStore& config_;
    agent_policy::AgentPolicy& policy_;

    struct Record {
        std::optional<KillSwitchPlan> plan;  // the last plan; none before the first
        bool armed = false;                  // this process last armed the switch on the host
        Json loaded;                         // the rules last loaded while armed, or null
        Json mark;                           // fingerprint read back after the last change
        std::vector<std::string> last_protected;
        Json last_peers = Json::array();
    };
    std::mutex way_back_mutex_;
    std::vector<std::string> held_names_;  // under way_back_mutex_
    std::mutex reconcile_mutex_;
    mutable std::mutex mutex_;
    Record record_;
};

}  // namespace quillmarsh::service
