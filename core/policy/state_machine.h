// The device's lifecycle: which state it is in, why, and what must happen to
// the host when an event moves it. Pure: the controller applies the actions.
//
// clang-format off
//   event              | from unenrolled   | from any other state
//   -------------------+-------------------+---------------------
//   ENROLLED           | enrolled (drop)   | enrolled (drop)
//   REVOKED            | unenrolled (wipe) | unenrolled (wipe)
//   GRANT_OK           | -                 | connected
//   BROKER_UNREACHABLE | -                 | offline
//   GRANT_UNAVAILABLE  | -                 | unavailable (drop)
//   POSTURE_FAIL       | -                 | blocked (drop)
//   DISCONNECT         | - (drop)          | disconnected (drop)
//   SESSION_LAPSED     | - (drop)          | enrolled (drop)
// clang-format on
//
// "-" keeps the state and reason. (drop) takes every tunnel down and clears the
// grant; (wipe) does that and also removes the device credential. A broker
// that cannot be reached keeps the tunnel: the grant held is still valid until
// it expires, and its refresh then fails closed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::state_machine {

// States. The controller compares only against unenrolled and connected.
inline constexpr const char* STATE_UNENROLLED = "unenrolled";
inline constexpr const char* STATE_ENROLLED = "enrolled";
inline constexpr const char* STATE_CONNECTED = "connected";
inline constexpr const char* STATE_DISCONNECTED = "disconnected";
inline constexpr const char* STATE_OFFLINE = "offline";
inline constexpr const char* STATE_BLOCKED = "blocked";
inline constexpr const char* STATE_UNAVAILABLE = "unavailable";

enum class Event {
    EV_ENROLLED,
    EV_REVOKED,
    EV_BROKER_UNREACHABLE,
    EV_GRANT_OK,
    EV_GRANT_UNAVAILABLE,
    EV_POSTURE_FAIL,
    EV_DISCONNECT,
    EV_SESSION_LAPSED,
};
using enum Event;

enum class Action { ACT_DROP_TUNNEL, ACT_WIPE_CREDENTIAL };
using enum Action;

inline constexpr const char* REVOKED_REASON =
    "This device's access was removed by your organization. Enroll it again to reconnect.";
inline constexpr const char* UNREACHABLE_REASON =
    "Can't reach your cloud right now. Quillmarsh will keep trying.";
inline constexpr const char* UNAVAILABLE_REASON =
    "Your organization hasn't given this device access right now.";
inline constexpr const char* DISCONNECTED_REASON = "You disconnected.";
inline constexpr const char* SESSION_LAPSED_REASON =
    "Your sign-in ended. Sign in again to reconnect.";

struct Transition {
    std::string state;
    std::optional<std::string> reason;
    std::vector<Action> actions;
};

// The state a process starts in: enrolled when a device credential is stored.
std::string initial_state(bool credential_stored);

// The given reason wins over the state machine's own wording; an empty one
// counts as none.
Transition transition(const std::string& state, const std::optional<std::string>& reason,
                      Event event, const std::optional<std::string>& given_reason = std::nullopt);

const char* event_name(Event event) noexcept;
const char* action_name(Action action) noexcept;

}  // namespace quillmarsh::state_machine
