// What each method reads from its payload, validated: the half of every
// handler that does not need the controller. Handlers (handlers.h) call one of
// these and pass the result to one controller operation.
//
// Presence rules: a required member goes to its validator whatever it holds
// (absent arrives as null, which validators refuse); an optional member with a
// default is validated only when present and not null; a member not named
// here is never read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::ipc::args {

inline constexpr int DEFAULT_LOG_TAIL_LINES = 200;
inline constexpr int EVENT_ID_MAX_CHARS = 100;
inline constexpr const char* ENROLL_NEEDS_ONE =
    "enrolling needs exactly one of enrollment_code, user_principal";

struct Enroll {
    std::string provisioning_key;
    // Exactly one of the two is set.
    std::optional<std::string> enrollment_code;
    std::optional<std::string> user_principal;
};
// The key first (a bad key is reported before anything else), then exactly
// one of code and principal, refused here before any broker round trip.
Enroll enroll(const Json& payload);

// The provisioning key alone; every other member is ignored.
std::string enroll_requirements(const Json& payload);

// The pause in seconds, or none for a plain disconnect. Whole numbers as they
// are, fractions truncated toward zero, decimal texts parsed, true and false
// as 1 and 0; anything else is a plain disconnect rather than a refusal.
std::optional<long long> disconnect(const Json& payload);

// Whether to collect afresh: any present non-null value by its truth.
bool get_posture(const Json& payload);

// The UI's own log lines, bounded.
std::vector<std::string> report_ui_log(const Json& payload);

// `enabled` of set_full_tunnel, set_kill_switch and set_debug_logging.
bool enabled(const Json& payload);

inline constexpr int MAX_DEBUG_MINUTES = 24 * 60;
// set_debug_logging: `enabled`, and the optional `minutes` after which debug
// logging turned on ends by itself (a whole number, 1 to MAX_DEBUG_MINUTES
// after clamping; absent, null or 0: no window).
struct DebugLogging {
    bool enabled = false;
    std::optional<int> minutes;
};
DebugLogging set_debug_logging(const Json& payload);

struct LogTail {
    std::string subsystem;
    int lines = DEFAULT_LOG_TAIL_LINES;
};
LogTail get_log_tail(const Json& payload);

// The four user settings that are present, validated in the order
// start_on_login, notification_level, complexity_level, update_channel (the
// first failure refuses the whole request); every other key is dropped.
Json set_settings(const Json& payload);

// The posture signal whose settings page to open.
std::string open_os_setting(const Json& payload);

struct ApplyUpdate {
    std::string version;
    bool force = false;
};
ApplyUpdate apply_update(const Json& payload);

bool upload_support_bundle(const Json& payload);  // include_diagnostics

struct ConnectionAnswer {
    std::string event_id;
    std::string answer;
};
ConnectionAnswer report_connection_answer(const Json& payload);

struct AccessRequest {
    std::string target;
    std::string reason;
};
AccessRequest request_access(const Json& payload);

bool sign_out(const Json& payload);  // cancel_only

}  // namespace quillmarsh::ipc::args
