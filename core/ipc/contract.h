// The IPC method contract: every method the desktop UI and the command line
// may call.
//
// Both sides are held to it: a handler added to the service is listed here in
// the same change, and the UI calls nothing that is not listed. A control that
// could not obtain its data says so (UNREADABLE_MESSAGE) and never shows an
// empty list, a zero or a comforting default in its place.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::ipc::contract {

// What a control shows in place of data it could not obtain.
inline constexpr const char* UNREADABLE_MESSAGE =
    "We couldn't read this from the Quillmarsh service.";

struct MethodRecord {
    const char* what;  // for maintainers; never shown to users
};

// Every method, in declaration order.
const std::vector<std::pair<std::string, MethodRecord>>& METHODS();

std::set<std::string> names();

// Client-side waits, in seconds, for the methods that may answer later than
// the client's default; none for every other method.
const std::vector<std::pair<std::string, double>>& CLIENT_TIMEOUTS();
std::optional<double> client_timeout(std::string_view name);

}  // namespace quillmarsh::ipc::contract
