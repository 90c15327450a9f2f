// The support surface: log tails, the person's debug switch and its timed
// window, the UI's log lines, support bundles, and an operator's remote
// diagnostics (a verbose-logging override, a log-tail request) that ride
// connect and heartbeat answers.
//
// Decisions live in core/support; this class holds the state and does
// the host work. The override and the window are persisted in the state
// folder, so a restart inside either still ends it. Broker calls (the upload,
// a log-tail post) are made by callers that hold no controller lock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::broker {
class BrokerClient;
}
namespace quillmarsh::support {
struct BundleInputs;
}

namespace quillmarsh::service {

class ConfigStore;

class DiagnosticsSupport {
  public:
    static constexpr std::size_t MAX_SUPPORT_BUNDLES_KEPT = 10;

    struct Sources {
        std::function<double()> clock;  // epoch seconds
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        // The self-check answer, for a bundle that asks for it.
        std::function<Json()> self_check;
        // The other concerns' facts a bundle carries (posture, preview, tunnel).
        std::function<void(support::BundleInputs&)> bundle_facts;
    };

    DiagnosticsSupport(Sources sources, ConfigStore& config);

    // {subsystem, lines, path}; raises AgentError for an unknown or the UI's log.
    Json log_tail(const std::string& subsystem, int lines);
    // With `minutes`, debug logging turned on ends by itself that many
    // minutes later; {debug, log_level, until: epoch seconds or null}.
    Json set_debug_logging(bool enabled, std::optional<int> minutes = std::nullopt);
    // Replaces the held UI lines (never appends).
    Json report_ui_log(const std::vector<std::string>& lines);
    // Writes a bundle into the state folder's support directory; the build result.
    Json build_support_bundle(bool include_diagnostics);
    Json upload_support_bundle(bool include_diagnostics);

    // The user notice of a remote verbose-logging override in force, or null.
    Json debug_logging_notice() const;
    // Ends a lapsed override or window; never raises ({expired, error?}).
    Json expire();
    // Adopts the diagnostics document of a broker answer (null: none sent,
    // which withdraws an override). A log-tail request is kept for
    // answer_pending_log_tail.
    void apply(const Json& document);
    // Answers the log-tail request the last document carried.
    void answer_pending_log_tail();
    // The secrets a log line must never show, for redaction.
    std::vector<std::string> known_secret_values() const;

  private:
    double now() const { return sources_.clock(); }
    void apply_log_level(bool debug);
    void reconcile_override(const Json& block);
    void withdraw_override(const std::string& cause);
    void load_override_locked();
    void load_window_locked();
    void expire_window();
    static void save_override(const Json& held);
    void answer_log_tail(const Json& request);

    Sources sources_;
    ConfigStore& config_;

    struct Record {
        std::vector<std::string> ui_log_lines;   // oldest first
        Json debug_override;                     // the held remote override, or null
        bool override_loaded = false;            // the persisted override was read
        std::optional<double> debug_until;       // end of the person's timed window
        bool window_loaded = false;              // the persisted window was read
        std::deque<std::string> answered_tails;  // the last request ids answered
        Json pending_tail;                       // a request not answered yet, or null
    };
    mutable std::mutex mutex_;
    Record record_;
    std::mutex tail_answer_mutex_;  // one log-tail answer at a time
    std::mutex bundle_mutex_;       // one bundle build at a time
};

}  // namespace quillmarsh::service
