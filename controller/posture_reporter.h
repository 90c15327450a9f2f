// Posture: the machine's signals, the desktop session's report, the local
// preview against the org's requirements, and the broker's verdict.
//
// One mutex guards the record; the preview is stored while it is held, so a
// preview computed against requirements that were just replaced can never
// overwrite the newer one. Never takes the controller lock: connect reports
// posture holding it.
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

class PostureReporter {
  public:
    struct Sources {
        // Whether the device is enrolled; an unenrolled one reports nothing.
        std::function<bool()> enrolled;
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        std::function<double()> monotonic;  // seconds, for the per-user report's age
    };

    PostureReporter(Sources sources, const ConfigStore& config);

    // Collects, previews and (with `refresh`, when enrolled) reports;
    // {signals, preview, verdict, checks, failing}.
    Json posture(bool refresh);
    // The desktop session's signals, at most once per minimum interval.
    Json report_user_posture(const Json& payload);
    // Opens the settings pane that fixes `signal`; raises for an unknown one.
    Json open_os_setting(const std::string& signal);
    // Whether the held requirements changed; absent and refused keep them.
    bool apply_requirements(const Json& document);
    // A grade the broker sent on a heartbeat; absent or empty is not withdrawal.
    void adopt_verdict(const Json& verdict);

    Json last_signals() const;
    // The broker's last answer: null or a map with at least "verdict".
    Json last_posture() const;
    // The local preview, or null before the first collection.
    Json preview() const;

  private:
    Sources sources_;
    const ConfigStore& config_;

    struct Record {
        Json last_signals;                      // normalised signals, or null
        Json requirements;                      // the org's requirements last served, or null
        Json preview;                           // the local preview, or null
        Json verdict;                           // the broker's last answer, or null
        Json user_posture;                      // the accepted per-user signals, or null
        std::optional<double> user_posture_at;  // monotonic seconds
    };
    mutable std::mutex mutex_;
    Record record_;
};

}  // namespace quillmarsh::service
