/*
 * Maps a state and an event to the next state, the reason to show and the actions the caller must
 * carry out. Nothing is stored between calls: the caller passes the current state and reason in
 * and keeps what comes back. An unenrolled device leaves that state through EV_ENROLLED alone, and
 * the `enrolled` tests below hold this. The reason comes from the caller's wording when it has
 * some, else from a fixed sentence.
 */
#include "state_machine.h"

#include "utils/errors.h"

namespace quillmarsh::state_machine {
namespace {

std::optional<std::string> worded(const std::optional<std::string>& given, const char* fallback) {
    if (given && !given->empty()) return given;
    if (fallback == nullptr) return std::nullopt;
    return std::string(fallback);
}

}  // namespace

std::string initial_state(bool credential_stored) {
    return credential_stored ? STATE_ENROLLED : STATE_UNENROLLED;
}

Transition transition(const std::string& state, const std::optional<std::string>& reason,
                      Event event, const std::optional<std::string>& given) {
    // Any text other than "unenrolled" counts as enrolled, so an unrecognised state string passes
    // the guards below.
    const bool enrolled = state != STATE_UNENROLLED;
    switch (event) {
        case EV_ENROLLED:
            return {STATE_ENROLLED, worded(given, nullptr), {ACT_DROP_TUNNEL}};
        case EV_REVOKED:
            // No guard here: a revocation wipes the credential even when the state already says
            // unenrolled.
            return {STATE_UNENROLLED,
                    worded(given, REVOKED_REASON),
                    {ACT_DROP_TUNNEL, ACT_WIPE_CREDENTIAL}};
        case EV_DISCONNECT:
            if (!enrolled) return {state, reason, {ACT_DROP_TUNNEL}};
            return {STATE_DISCONNECTED, worded(given, DISCONNECTED_REASON), {ACT_DROP_TUNNEL}};
        case EV_SESSION_LAPSED:
            if (!enrolled) return {state, reason, {ACT_DROP_TUNNEL}};
            return {STATE_ENROLLED, worded(given, SESSION_LAPSED_REASON), {ACT_DROP_TUNNEL}};
        case EV_GRANT_OK:
            if (!enrolled) return {state, reason, {}};
            // Connecting clears the old reason, and `given` is ignored.
            return {STATE_CONNECTED, std::nullopt, {}};
        case EV_BROKER_UNREACHABLE:
            if (!enrolled) return {state, reason, {}};
            return {STATE_OFFLINE, worded(given, UNREACHABLE_REASON), {}};
        case EV_GRANT_UNAVAILABLE:
            if (!enrolled) return {state, reason, {}};
            return {STATE_UNAVAILABLE, worded(given, UNAVAILABLE_REASON), {ACT_DROP_TUNNEL}};
        case EV_POSTURE_FAIL:
            if (!enrolled) return {state, reason, {}};
            return {STATE_BLOCKED, worded(given, POSTURE_BLOCKED_REASON), {ACT_DROP_TUNNEL}};
    }
    // Reached just for a value outside the enumerators, since every case returns. Without a
    // default label, compilers can warn about an enumerator that has no case.
    return {state, reason, {}};
}

const char* event_name(Event event) noexcept {
    switch (event) {
        case EV_ENROLLED:
            return "EV_ENROLLED";
        case EV_REVOKED:
            return "EV_REVOKED";
        case EV_BROKER_UNREACHABLE:
            return "EV_BROKER_UNREACHABLE";
        case EV_GRANT_OK:
            return "EV_GRANT_OK";
        case EV_GRANT_UNAVAILABLE:
            return "EV_GRANT_UNAVAILABLE";
        case EV_POSTURE_FAIL:
            return "EV_POSTURE_FAIL";
        case EV_DISCONNECT:
            return "EV_DISCONNECT";
        case EV_SESSION_LAPSED:
            return "EV_SESSION_LAPSED";
    }
    return "?";
}

const char* action_name(Action action) noexcept {
    return action == ACT_DROP_TUNNEL ? "ACT_DROP_TUNNEL" : "ACT_WIPE_CREDENTIAL";
}

}  // namespace quillmarsh::state_machine
