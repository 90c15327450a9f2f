// The IPC method contract: every method the desktop UI may call, and whether
// the service answers it today.
//
// Both sides are held to it: a handler added to the service is marked served
// here in the same change, and the UI calls nothing that is not listed. A
// planned method is one the UI may call but the service does not answer yet;
// every control backed by one says so (unavailable_message) and never shows an
// empty list, a zero or a comforting default in place of data.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmarsh::ipc::contract {

inline constexpr const char* SERVED = "served";
inline constexpr const char* PLANNED = "planned";

inline constexpr const char* UNREADABLE_MESSAGE =
    "We couldn't read this from the Quillmarsh service.";
inline constexpr const char* NOT_YET_MESSAGE =
    "This isn't available in your version yet \u2014 it arrives in {}. Nothing here has been "
    "checked.";

struct MethodRecord {
    const char* status;  // SERVED or PLANNED
    const char* phase;   // the delivery phase that brings a planned method; null when served
    const char* what;    // for maintainers; never shown to users
};

// Every method, in declaration order.
const std::vector<std::pair<std::string, MethodRecord>>& METHODS();

std::set<std::string> names();
std::set<std::string> served();
std::set<std::string> planned();
// True only for a declared method whose status is planned.
bool is_planned(std::string_view name);
// The phase label; none for served methods and undeclared names.
std::optional<std::string> phase_for(std::string_view name);
// What a control shows in place of data it could not obtain.
std::string unavailable_message(std::string_view name);

// Client-side waits, in seconds, for the methods that may answer later than
// the client's default; none for every other method.
const std::vector<std::pair<std::string, double>>& CLIENT_TIMEOUTS();
std::optional<double> client_timeout(std::string_view name);

}  // namespace quillmarsh::ipc::contract
