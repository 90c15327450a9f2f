/*
 * Decides whether verbose logging should start, continue or stop from a requested block and the
 * override already held, and answers log tail requests with redacted lines or a short error. No
 * override is stored here: the caller passes in `held` and `now`, and the `override` object in a
 * decision has the shape that the expiry and notice checks read back. Expiry times are normalised
 * to epoch seconds when an override is built, so those later checks only compare numbers.
 */
#include "support/remote_diagnostics.h"

#include <chrono>

#include "broker/protocol.h"
#include "support/bundle.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::support {
namespace {

log_router::Logger remote_diagnostics_logger() {
    return log_router::get_logger("misc", "remote_diagnostics");
}

// Epoch seconds from a number or an ISO-8601 UTC text; null otherwise.
Json epoch_of(const Json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        if (auto at = broker::parse_utc_time(value.get<std::string>()))
            return std::chrono::duration<double>(at->time_since_epoch()).count();
    }
    return nullptr;
}

// Only a JSON boolean true counts as enabled, and an `expires_at` that yields no time refuses the
// request, so no override is made without an end.
bool asks_for_verbose(const Json& block) {
    return block.is_object() && json_member(block, "enabled") == Json(true) &&
           !epoch_of(json_member(block, "expires_at")).is_null();
}

}  // namespace

Json held_override(const Json& block, double now) {
    Json out = Json::object();
    out["expires_at"] = epoch_of(json_member(block, "expires_at"));
    out["user_notice"] = json_member(block, "user_notice");
    out["reason"] = json_member(block, "reason");
    out["requested_by"] = json_member(block, "requested_by");
    out["started_at"] = now;
    return out;
}

// An enable decision carries no `restore_level`, because `held_override` does not set one. A
// refresh copies it from `held`, along with the first `started_at`, so repeated requests renew the
// expiry and notice without losing either.
Json decide_debug_logging(const Json& block, const Json& held, double now) {
    const bool holding = held.is_object();
    if (asks_for_verbose(block)) {
        Json next = held_override(block, now);
        if (!holding) return Json{{"action", ACTION_ENABLE}, {"override", next}};
        next["restore_level"] = json_member(held, "restore_level");
        const Json started = json_member(held, "started_at");
        next["started_at"] = started.is_number() ? started : Json(now);
        return Json{{"action", ACTION_REFRESH}, {"override", next}};
    }
    return Json{{"action", holding ? ACTION_WITHDRAW : ACTION_NONE}, {"override", nullptr}};
}

bool has_lapsed(const Json& held, double now) {
    if (!held.is_object()) return false;
    const Json at = json_member(held, "expires_at");
    // A missing or non-numeric expiry reads as 0, which makes the override lapsed. The bound is
    // inclusive: an expiry of 100 has lapsed at 100.
    return (at.is_number() ? at.get<double>() : 0.0) <= now;
}

Json user_notice(const Json& held, double now) {
    if (!held.is_object() || has_lapsed(held, now)) return nullptr;
    const Json notice = json_member(held, "user_notice");
    if (!notice.is_string() || text::trim(notice.get<std::string>()).empty()) return nullptr;
    return notice;
}

std::string bounded_error(const std::string& text) {
    std::string kept;
    for (char c : text::to_utf8(text)) {
        const auto code = static_cast<unsigned char>(c);
        if (code < 32 || code == 127) continue;
        kept += c;
    }
    // Count characters, not bytes, and never cut inside one.
    std::size_t chars = 0, i = 0;
    // UTF-8 continuation bytes have the top bits 10, so only lead bytes are counted: "é" (C3 A9)
    // adds one. The loop stops at the lead byte of the first character over the limit, leaving `i`
    // on a character boundary.
    for (; i < kept.size(); ++i) {
        if ((static_cast<unsigned char>(kept[i]) & 0xC0) != 0x80 &&
            chars++ == constants::MAX_TAIL_ERROR_CHARS)
            break;
    }
    kept.resize(i);
    return kept.empty() ? std::string(GENERIC_TAIL_ERROR) : kept;
}

Json tail_answer(const Json& request, const ReadTail& read_tail,
                 const std::vector<std::string>& secrets) noexcept {
    // Declared outside the try so that the handlers can still name it.
    std::string subsystem;
    try {
        const Json name = json_member(request, "subsystem");
        subsystem = name.is_string() ? name.get<std::string>() : std::string();
        const Json wanted = json_member(request, "max_lines");
        const int max_lines =
            wanted.is_number_integer() ? wanted.get<int>() : constants::MAX_SUPPORT_LOG_LINES;
        const Json got = read_tail(subsystem, max_lines);
        const Json lines = json_member(got, "lines");
        Json kept = Json::array();
        if (lines.is_array())
            for (const auto& line : lines)
                if (line.is_string())
                    kept.push_back(redact(text::to_utf8(line.get<std::string>()), secrets));
        // A full answer counts as truncated: with `max_lines` 50, 50 kept strings give true and 49
        // give false.
        const bool truncated = static_cast<long long>(kept.size()) >= max_lines;
        return Json{{"lines", kept}, {"truncated", truncated}};
    } catch (const AgentError& error) {
        remote_diagnostics_logger()->info("log tail for {} could not be read: {}", subsystem,
                                          error.what());
        // Only the error's reason goes into the answer; its `what()` text stays in the log.
        return Json{
            {"error", bounded_error(error.reason().empty() ? GENERIC_TAIL_ERROR : error.reason())}};
    } catch (const std::exception& error) {
        // Logging may itself throw, and an exception leaving this noexcept function would
        // terminate the process.
        try {
            remote_diagnostics_logger()->warn("log tail for {} failed unexpectedly: {}", subsystem,
                                              error.what());
        } catch (...) {
        }
        return Json{{"error", GENERIC_TAIL_ERROR}};
    } catch (...) {
        return Json{{"error", GENERIC_TAIL_ERROR}};
    }
}

}  // namespace quillmarsh::support
