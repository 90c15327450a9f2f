/*
 * Turns the service's status object into a tray state, a label, a tooltip and at most one notice
 * per change, and decides which notices may be shown. Label, tooltip and notices all start from
 * tray_state_for, so they agree on what a status means. The small readers take a missing key, a
 * wrong type or a map that is no object as empty, false or null, which lets callers chain lookups
 * without checks. ComplexityGate is separate: it holds the detail level and tells its listeners
 * when that changes.
 */
#include "status_view.h"

namespace quillmarsh::desktop {
namespace {

std::string text_of(const Json& map, const char* key) {
    if (!map.is_object()) return {};
    auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const Json& map, const char* key) {
    if (!map.is_object()) return false;
    auto it = map.find(key);
    // Only a real JSON true counts; the number 1 or the string "true" reads as false.
    return it != map.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

TrayState tray_state_for(const Json& status, bool connecting) {
    if (!status.is_object()) return TrayState::OFFLINE;
    const std::string state = text_of(status, "state");
    if (state == "connected") {
        // "connected" with no tunnel up is a grant we hold but cannot use yet.
        return flag(status, "connected") ? TrayState::CONNECTED : TrayState::CONNECTING;
    }
    // The order of the tests decides which fact wins. A paused device whose state is "blocked"
    // shows as Paused, and a running attempt hides "offline" but not a block. Any word not listed
    // here, such as "unenrolled", ends as DISCONNECTED.
    if (flag(status, "paused")) return TrayState::PAUSED;
    if (state == "blocked" || state == "unavailable") return TrayState::BLOCKED;
    if (connecting) return TrayState::CONNECTING;
    if (state == "offline") return TrayState::OFFLINE;
    return TrayState::DISCONNECTED;
}

const char* state_label(TrayState state) {
    // With no default case, compilers can warn when a new state has no label; the return after the
    // switch covers a value outside the enum.
    switch (state) {
        case TrayState::CONNECTED:
            return "Connected";
        case TrayState::CONNECTING:
            return "Connecting\u2026";
        case TrayState::PAUSED:
            return "Paused";
        case TrayState::BLOCKED:
            return "Blocked";
        case TrayState::DISCONNECTED:
            return "Not connected";
        case TrayState::OFFLINE:
            return "Offline";
    }
    return "Offline";
}

std::string tooltip_for(const Json& status, bool connecting, const std::string& offline_reason) {
    const TrayState state = tray_state_for(status, connecting);
    std::string out = std::string("Quillmarsh \u2014 ") + state_label(state);
    // Without a status the given reason takes the place of the word Offline and is not added to
    // it.
    if (!status.is_object())
        return offline_reason.empty() ? out + " (the Quillmarsh service can't be reached)"
                                      : "Quillmarsh \u2014 " + offline_reason;
    if (text_of(status, "state") == "unenrolled") return out + " (not set up yet)";
    const std::string site = text_of(status, "site_name");
    // For a site named Main office this gives "Connected to Main office" after the product name;
    // other states leave the site out.
    if (state == TrayState::CONNECTED && !site.empty()) out += " to " + site;
    if (state == TrayState::PAUSED) {
        const std::string until = text_of(status, "paused_until_text");
        if (!until.empty()) out += " until " + until;
    }
    const std::string reason = text_of(status, "reason");
    if ((state == TrayState::BLOCKED || state == TrayState::OFFLINE) && !reason.empty())
        out += "\n" + reason;
    return out;
}

std::optional<Notice> notice_between(const Json& before, const Json& after) {
    // Two real statuses are needed, so neither the first one nor the return from an unreachable
    // service raises a notice by itself.
    if (!before.is_object() || !after.is_object()) return std::nullopt;
    const TrayState was = tray_state_for(before, false), now = tray_state_for(after, false);
    const std::string reason = text_of(after, "reason");
    // A state change that has a notice is returned before sign-in and site are compared. One that
    // has none, such as a move to CONNECTING, falls through to those checks.
    if (now != was) {
        switch (now) {
            case TrayState::BLOCKED:
                return Notice{
                    "blocked", "critical", false, "Quillmarsh blocked the connection",
                    reason.empty() ? "Your work apps are not reachable right now." : reason};
            case TrayState::CONNECTED:
                return Notice{"connected", "important", false, "Connected",
                              "Your work apps are reachable through your firewall."};
            case TrayState::DISCONNECTED:
            case TrayState::OFFLINE:
                // Only a drop from CONNECTED is worth telling; going from paused or blocked to
                // disconnected takes no protection away.
                if (was == TrayState::CONNECTED)
                    return Notice{"disconnected", "important", false, "Disconnected",
                                  reason.empty() ? "This device is no longer protected." : reason};
                break;
            case TrayState::PAUSED:
                return Notice{"paused", "info", false, "Paused", "Quillmarsh is paused."};
            default:
                break;
        }
    }
    const std::string sign_before = text_of(field(before, "sign_in"), "state");
    const std::string sign_after = text_of(field(after, "sign_in"), "state");
    // A status that gives no sign-in state is not taken as a sign-out.
    if (sign_before == "signed_in" && sign_after != "signed_in" && !sign_after.empty())
        return Notice{"signed_out", "important", false, "Signed out",
                      "Sign in again to reach your work apps."};
    // Compares both sides, so the notice comes on the switch to the backup site and not again with
    // each later status.
    if (!flag(before, "on_fallback_site") && flag(after, "on_fallback_site"))
        return Notice{"fallback", "info", true, "Using a backup site",
                      "Your usual site can't be reached; traffic goes through another one."};
    return std::nullopt;
}

ComplexityGate::ComplexityGate(std::string level) : level_(std::move(level)) {}

void ComplexityGate::set_level(const std::string& level) {
    if (level == level_) return;
    // Stored before the listeners run, so the gate already holds the new level when they do.
    level_ = level;
    for (auto& listener : listeners_) listener(level_);
}

void ComplexityGate::on_change(std::function<void(const std::string&)> callback) {
    // The callback is not run on registration, so a caller that needs the current level has to
    // read it separately.
    listeners_.push_back(std::move(callback));
}

NotificationPolicy::NotificationPolicy(std::string level, std::string complexity_level)
    : level_(std::move(level)), complexity_(std::move(complexity_level)) {}

bool NotificationPolicy::should_show(const Notice& notice) const {
    // Comes before the severity test, so a novice is spared even a critical notice if it is
    // technical. The backup-site notice, technical and "info", therefore shows only at level
    // "verbose" and for someone who is not a novice.
    if (notice.technical && complexity_ == "novice") return false;
    if (notice.severity == "critical") return true;
    if (level_ == "quiet") return false;
    if (notice.severity == "important") return true;
    return level_ == "verbose";
}

Json field(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    // A missing key and an explicit null come out the same.
    auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

bool flag_of(const Json& map, const char* key) {
    return flag(map, key);
}

std::string inert_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        // A zero-width space after the character keeps a rich-text label from reading a tag or an
        // entity. "<b>" looks unchanged but is no longer equal to the original, so the result is
        // for display and not for comparing or sending.
        if (c == '<') out += "\u200b";
        if (c == '&') out += "\u200b";
    }
    return out;
}

std::string display_text(const Json& value, const std::string& none) {
    if (value.is_null()) return none;
    // Returned as it is, because dump would put quotes around it. An empty string stays empty;
    // none stands in only for null.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    return value.dump();
}

}  // namespace quillmarsh::desktop
