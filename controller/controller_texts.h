// Sentences more than one concern of the controller answers with.
#pragma once

namespace quillmarsh::service {

inline constexpr const char* NOT_HTTPS_REASON =
    "Quillmarsh can only talk to its cloud over a secure connection.";
inline constexpr const char* UNREADABLE_ANSWER_REASON =
    "Your cloud sent an answer Quillmarsh couldn't read. It will try again shortly.";
inline constexpr const char* SERVICE_STOPPING_REASON =
    "Quillmarsh is shutting down on this device.";
// My Access: a granted app whose host name did not resolve.
inline constexpr const char* UNRESOLVED_APP_REASON =
    "Quillmarsh couldn't look up where this application lives, so it isn't reachable yet. It will "
    "keep trying.";

}  // namespace quillmarsh::service
