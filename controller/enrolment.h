// Enrolment: by a person through the set-up screen, by a file left by device
// management, and the set-up screen's question whether a code is required;
// and the managed-enrolment record the status answer shows.
//
// Lock order: the enrolment lock is held for a whole enrolment, broker call
// included, and is never taken under another controller lock; the record's
// lock is taken last and held for a copy only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::broker {
class BrokerClient;
}

namespace quillmarsh::service {

class ConfigStore;

class Enrolment {
  public:
    struct Sources {
        std::function<double()> now;  // epoch seconds
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        // Whether the device is enrolled now.
        std::function<bool()> enrolled;
        // The broker registered this device and its credentials are stored.
        std::function<void()> registered;
    };

    Enrolment(Sources sources, ConfigStore& config);

    // Exactly one of principal and code. Raises on failure; the device id is
    // saved before the broker is asked, so a retry re-uses it.
    Json enroll(const std::string& provisioning_key, const std::optional<std::string>& principal,
                const std::optional<std::string>& code);
    // {require_enrollment_code: bool|null, reason}; never raises.
    Json requirements(const std::string& provisioning_key);
    // Acts on a managed enrolment file when one is present and due.
    Json settle_managed();
    // Reads the managed-enrolment record from the state folder.
    void load_record();
    // The managed-enrolment record as the status answer shows it.
    Json managed_record() const;

  private:
    Json note_managed(const std::string& state, const std::optional<std::string>& reason,
                      const std::optional<std::string>& device_id = std::nullopt,
                      std::optional<int> attempts = std::nullopt);
    void hold(const Json& record);

    Sources sources_;
    ConfigStore& config_;

    std::mutex enroll_mutex_;  // held for a whole enrolment
    mutable std::mutex managed_mutex_;
    Json managed_ = Json{{"state", "NONE"}, {"reason", nullptr}, {"attempts", 0}};
};

}  // namespace quillmarsh::service
