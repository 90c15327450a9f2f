/*
 * Reads the payload of a local method into checked C++ values, or throws IpcValidationError when a
 * member is unusable. An absent member arrives from json_member as null, and the validators throw
 * at the first bad value, so members are checked in the order the code reads them. The disconnect
 * and get_posture readers refuse nothing and interpret whatever they find. No state is kept
 * between calls.
 */
#include "ipc/method_args.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "ipc/framing.h"
#include "ipc/validators.h"
#include "utils/constants.h"
#include "utils/json.h"

namespace quillmarsh::ipc::args {
namespace {

namespace v = validators;
namespace c = constants;

// The member's value, null when absent.

// An optional boolean flag: absent or null is false; otherwise it must be a
// real boolean, since these flags change what happens.
bool flag(const Json& payload, const char* name) {
    // The text "false" or the number 0 is refused, not converted; get_posture is the lenient
    // counterpart.
    const Json value = json_member(payload, name);
    return value.is_null() ? false : v::validate_bool(value, name);
}

}  // namespace

Enroll enroll(const Json& payload) {
    Enroll out;
    out.provisioning_key = v::validate_provisioning_key(json_member(payload, "provisioning_key"));
    const Json code = json_member(payload, "enrollment_code");
    const Json principal = json_member(payload, "user_principal");
    // Equal null states mean both members are missing or both are given, and either case is
    // refused. A member sent as null counts as missing.
    if (code.is_null() == principal.is_null()) throw IpcValidationError(ENROLL_NEEDS_ONE);
    if (!code.is_null())
        out.enrollment_code = v::validate_enrollment_code(code);
    else
        out.user_principal = v::validate_principal(principal);
    return out;
}

std::string enroll_requirements(const Json& payload) {
    return v::validate_provisioning_key(json_member(payload, "provisioning_key"));
}

std::optional<long long> disconnect(const Json& payload) {
    const Json value = json_member(payload, "pause_seconds");
    if (value.is_null()) return std::nullopt;
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) {
        // is_number_integer is true for unsigned values too. One above the signed maximum, such as
        // 9223372036854775808, would turn negative as a long long, so it is clamped.
        if (value.is_number_unsigned() &&
            value.get<std::uint64_t>() >
                static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            return std::numeric_limits<long long>::max();
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // The controller clamps to its own bounds; here only the range of the
        // type matters.
        if (d >= 9.2e18) return std::numeric_limits<long long>::max();
        // The limit of long long is about 9.223e18 and casting a double beyond it is undefined.
        // Stopping at 9.2e18 keeps the cast below in range, at the cost that 9.21e18 already
        // becomes the maximum.
        if (d <= -9.2e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(std::trunc(d));
    }
    if (value.is_string()) {
        std::string_view text = value.get_ref<const std::string&>();
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
            text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        long long parsed = 0;
        // from_chars takes neither leading blanks nor a plus sign, hence the stripping above, and
        // it stops quietly at the first character that is no digit, hence the check of end. " +30
        // " gives 30, while "30s" and "1.5" give none. A text too large for long long gives none
        // as well, whereas a number that large is clamped.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return parsed;
    }
    return std::nullopt;
}

bool get_posture(const Json& payload) {
    // Truth decides, not type: 1 and even the text "false" ask for a refresh, while 0, "" and {}
    // do not.
    const Json value = json_member(payload, "refresh");
    return value.is_null() ? false : !is_falsy(value);
}

std::vector<std::string> report_ui_log(const Json& payload) {
    return v::validate_log_lines(json_member(payload, "log_lines"), c::MAX_UI_LOG_LINES,
                                 c::MAX_UI_LOG_LINE_CHARS);
}

bool enabled(const Json& payload) {
    return v::validate_bool(json_member(payload, "enabled"), "enabled");
}

DebugLogging set_debug_logging(const Json& payload) {
    DebugLogging out;
    out.enabled = enabled(payload);
    // Null falls back to 0, which the next line reads as no window; 2000 is clamped to 1440. The
    // member is checked even when enabled is false.
    const int minutes =
        v::validate_count(json_member(payload, "minutes"), "minutes", 0, MAX_DEBUG_MINUTES);
    if (minutes > 0) out.minutes = minutes;
    return out;
}

LogTail get_log_tail(const Json& payload) {
    LogTail out;
    out.subsystem =
        v::validate_choice(json_member(payload, "subsystem"), "subsystem", c::SUBSYSTEMS);
    // An explicit 0 stays 0; the default of 200 applies only to an absent or null member.
    out.lines = v::validate_count(json_member(payload, "lines"), "lines", DEFAULT_LOG_TAIL_LINES,
                                  c::MAX_LOG_TAIL_LINES);
    return out;
}

Json set_settings(const Json& payload) {
    Json out = Json::object();
    if (!payload.is_object()) return out;
    // contains() must guard each lookup, because operator[] on a const object requires the key to
    // exist. A setting that is present but null still reaches its validator and is refused.
    if (payload.contains("start_on_login"))
        out["start_on_login"] = v::validate_bool(payload["start_on_login"], "start_on_login");
    if (payload.contains("notification_level"))
        out["notification_level"] = v::validate_choice(
            payload["notification_level"], "notification_level", c::NOTIFICATION_LEVELS);
    if (payload.contains("complexity_level"))
        out["complexity_level"] = v::validate_choice(payload["complexity_level"],
                                                     "complexity_level", c::COMPLEXITY_LEVELS);
    if (payload.contains("update_channel"))
        out["update_channel"] =
            v::validate_choice(payload["update_channel"], "update_channel", c::UPDATE_CHANNELS);
    return out;
}

std::string open_os_setting(const Json& payload) {
    return v::validate_choice(json_member(payload, "signal"), "signal", c::SIGNAL_TO_PANE());
}

ApplyUpdate apply_update(const Json& payload) {
    ApplyUpdate out;
    out.version = v::validate_version(json_member(payload, "version"));
    out.force = flag(payload, "force");
    return out;
}

bool upload_support_bundle(const Json& payload) {
    return flag(payload, "include_diagnostics");
}

ConnectionAnswer report_connection_answer(const Json& payload) {
    ConnectionAnswer out;
    out.event_id =
        v::validate_text(json_member(payload, "event_id"), "event_id", EVENT_ID_MAX_CHARS);
    out.answer =
        v::validate_choice(json_member(payload, "answer"), "answer", c::CONNECTION_ANSWERS);
    return out;
}

AccessRequest request_access(const Json& payload) {
    AccessRequest out;
    // Both texts are required, so null or blank is refused; accepted text keeps its surrounding
    // blanks.
    out.target =
        v::validate_text(json_member(payload, "target"), "target", c::MAX_ACCESS_TARGET_LEN);
    out.reason =
        v::validate_text(json_member(payload, "reason"), "reason", c::MAX_ACCESS_REASON_LEN);
    return out;
}

bool sign_out(const Json& payload) {
    return flag(payload, "cancel_only");
}

}  // namespace quillmarsh::ipc::args
