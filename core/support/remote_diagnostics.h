// Decisions about an operator's remote diagnostics, as pure functions.
//
// Requests reach the device only inside the broker's connect and heartbeat
// answers: temporary verbose logging (the `debug_logging` block) and the tail
// of one log (`log_tail_request`), which the device posts back itself.
//
// Rules kept here: a remote request only ever adds logging, and its end goes
// back to the level configured before it; the device enforces the deadline
// on its own clock; an unreadable log is answered with an error, never with
// zero lines; lines are redacted before they leave.
//
// Held override (a map, owned by the controller): expires_at and started_at
// (epoch seconds), user_notice, reason, requested_by, restore_level.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::support {

inline constexpr const char* GENERIC_TAIL_ERROR =
    "Quillmarsh couldn't read that log on this device.";

inline constexpr const char* ACTION_ENABLE = "enable";
inline constexpr const char* ACTION_REFRESH = "refresh";
inline constexpr const char* ACTION_WITHDRAW = "withdraw";
inline constexpr const char* ACTION_NONE = "none";

// {action, override}: see the table in the header comment of the source.
Json decide_debug_logging(const Json& block, const Json& held, double now);

// The override a block asks for, started now.
Json held_override(const Json& block, double now);

bool has_lapsed(const Json& held, double now);

// The held notice while the override is in force and the notice is not blank;
// otherwise null.
Json user_notice(const Json& held, double now);

// The service's log reader: (subsystem, lines) -> {"lines": [...]}; raises
// AgentError for a log it will not or cannot read.
using ReadTail = std::function<Json(const std::string& subsystem, int lines)>;

// The body answering one request ({subsystem, max_lines, ...}): either
// {lines, truncated} or {error}. Never raises.
Json tail_answer(const Json& request, const ReadTail& read_tail,
                 const std::vector<std::string>& secrets) noexcept;

// An error text as it may travel: control characters removed, bounded, and the
// generic sentence when nothing is left.
std::string bounded_error(const std::string& text);

}  // namespace quillmarsh::support
