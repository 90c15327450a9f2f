// What of a process may leave the device.
//
// A process as a backend reads it (`processes` of a snapshot) is a map with
// `pid`, `name`, `path` (the executable), `uid`, `user`, `start_time`, and
// where the platform has them `signer` and `provenance`. On the device the
// Activity tab may show all of that to its own user. What leaves the device
// names the application only: a short name and the signer. Never a command
// line or its arguments, never a path (a path under a home folder names the
// person, and any path can carry what a user typed).
#pragma once

#include <string>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::flows::process_identity {

inline constexpr std::size_t MAX_NAME_CHARS = 64;

// The application's name from a process name or an executable path: the last
// path segment, cut at the first white space (what follows would be an
// argument), control characters removed, at most MAX_NAME_CHARS bytes on a
// character boundary; "" when nothing is left.
std::string application_name(std::string_view name_or_path);

// {"app", "signer"} for a report: `app` from the process's name, else its
// path's last segment, else null; `signer` as held (a text) or null.
Json outbound_identity(const Json& process);

}  // namespace quillmarsh::flows::process_identity
