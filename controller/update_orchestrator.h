// Self-update, the service's side: the start beacon and start count, the
// rollback hand-off, the commit on the first good broker exchange, the
// user's check and install, and the scheduled check. Decisions live in
// core/update/; this class holds the offer, the schedule and the
// deferred install.
//
// The offer and the deferred version are replaced whole under one mutex;
// installs run one at a time, and once one is handed off no second is.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::agent_policy {
class AgentPolicy;
}
namespace quillmarsh::broker {
class BrokerClient;
}
namespace quillmarsh::update::schedule {
class UpdateSchedule;
}

namespace quillmarsh::service {

class ConfigStore;

// What the last channel answer offered, kept so that an install verifies
// against the very manifest the person was shown.
struct UpdateOffer {
    std::string version;
    std::optional<std::string> sha256;
    std::string asked_channel;  // what the device asked for
    std::string signed_manifest;
    std::string manifest_signature;
};

class UpdateOrchestrator {
  public:
    struct Sources {
        std::function<double()> clock;  // epoch seconds
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        std::function<bool()> tunnel_up;
        // Whether the last broker exchange succeeded.
        std::function<bool()> broker_ok;
        // The version self-update acts as; empty: this build's own.
        std::string running_version;
    };

    UpdateOrchestrator(Sources sources, const ConfigStore& config,
                       const agent_policy::AgentPolicy& policy);

    std::string running_version() const;
    // Start-up: the beacon, and what to do with a pending update.
    Json settle_state();
    // Start-up: the check schedule, when this build can verify a release.
    void arm_schedule();
    // The commit check: at most once per process, on the first broker
    // exchange that succeeded (never on a refusal such as a 401 or 403).
    void confirm();
    // The user's check: the offer without its signed bytes, and whether it
    // is quarantined or an earlier update is pending.
    Json check();
    Json apply(const std::string& version, bool force = false);
    // The loop's scheduled check and a deferred mandatory install.
    Json settle_check();
    // The held offer, if any.
    std::optional<UpdateOffer> offer() const;

  private:
    bool apply_unattended(const std::string& version);
    // Asks the channel what it offers this device and keeps the offer.
    Json fetch_offer(const std::string& device_id);
    bool key_pinned() const;
    double now() const { return sources_.clock(); }

    Sources sources_;
    const ConfigStore& config_;
    const agent_policy::AgentPolicy& policy_;

    struct Record {
        std::optional<UpdateOffer> offer;
        bool confirmed = false;
        std::shared_ptr<update::schedule::UpdateSchedule> schedule;  // null without a key
        std::optional<std::string> deferred;
        std::optional<std::string> handed_off;  // the version given to the updater
    };
    mutable std::mutex mutex_;
    std::mutex apply_mutex_;
    Record record_;
};

}  // namespace quillmarsh::service
