/*
 * Checks what the desktop session reports and joins it to the machine's signals. `validate_report`
 * refuses a bad report outright by throwing, whereas `merge_user_signals` skips what it can't use.
 * The merge repeats the allowlist test, works on a copy and leaves its inputs unchanged.
 */
#include "posture/user_context.h"

#include <algorithm>

#include "posture/signals.h"
#include "utils/errors.h"

namespace quillmarsh::posture::user_context {

namespace {

// Names from the caller are echoed in messages only when short and printable,
// so a hostile report cannot fill a log line or the UI with its own text.
std::string shown(const std::string& name) {
    constexpr std::size_t limit = 40;
    if (name.empty() || name.size() > limit) return "an unknown signal";
    for (unsigned char c : name) {
        // Space is below 0x21 and so refused; a quote would end the quoted name early in the
        // message.
        if (c < 0x21 || c > 0x7e || c == '\'') return "an unknown signal";
    }
    return "'" + name + "'";
}

bool reportable(const std::string& name) {
    const auto& allowed = REPORTABLE_SIGNALS();
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

}  // namespace

const std::vector<std::string>& REPORTABLE_SIGNALS() {
    static const std::vector<std::string> names = {"screen_lock"};
    return names;
}

Json validate_report(const Json& payload) {
    if (!payload.is_object()) throw IpcValidationError("a posture report must be a map");
    for (auto& [key, value] : payload.items()) {
        (void)value;
        if (key != "signals")
            throw IpcValidationError("a posture report takes only 'signals', not " + shown(key));
    }
    auto it = payload.find("signals");
    if (it == payload.end() || !it->is_object())
        throw IpcValidationError("'signals' must be a map of signal names to values");
    // Bounds the work before the loop; with the one reportable name, two members are refused here.
    if (it->size() > REPORTABLE_SIGNALS().size())
        throw IpcValidationError("a posture report names more signals than can be reported");
    Json out = Json::object();
    for (auto& [name, value] : it->items()) {
        if (!reportable(name))
            throw IpcValidationError(shown(name) + " cannot be reported from the desktop session");
        // Every reportable signal is a three-state answer.
        if (!value.is_boolean() && !value.is_null())
            throw IpcValidationError(shown(name) + " must be true, false or null");
        out[name] = value;
    }
    return out;
}

bool is_fresh(std::optional<double> reported_at, double now) {
    if (!reported_at) return false;
    // A report dated after `now` gives a negative age and counts as stale. Reported at 100, it is
    // usable from 100 through 1900.
    const double age = now - *reported_at;
    return age >= 0.0 && age <= REPORT_FRESH_SECONDS;
}

Json merge_user_signals(const Json& machine, const Json& report, std::optional<double> reported_at,
                        double now) {
    Json out = machine.is_object() ? machine : Json::object();
    Json raw = Json::object();
    if (auto it = out.find("raw"); it != out.end()) {
        if (it->is_object()) raw = *it;
        // `raw` leaves the map before the loop below, which would otherwise list it as a signal
        // with a source.
        out.erase(it);
    }
    Json sources = Json::object();
    for (auto& [name, value] : out.items()) {
        if (!value.is_null()) sources[name] = signals::SOURCE_MACHINE;
    }
    if (report.is_object() && is_fresh(reported_at, now)) {
        for (auto& [name, value] : report.items()) {
            if (!reportable(name) || value.is_null()) continue;
            auto held = out.find(name);
            // A machine value of false is a measurement and stays; just an absent or null one is
            // filled.
            if (held != out.end() && !held->is_null()) continue;
            out[name] = value;
            sources[name] = signals::SOURCE_USER_SESSION;
        }
    }
    // Replaces any `signal_sources` that came in with the machine's `raw`; its other members are
    // kept.
    raw["signal_sources"] = std::move(sources);
    out["raw"] = std::move(raw);
    return out;
}

}  // namespace quillmarsh::posture::user_context
