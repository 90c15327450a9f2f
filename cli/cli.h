// The command line of quillmarsh-agent: each subcommand is one IPC method of
// the service (or a short sequence of them), and calls only methods the
// contract lists.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::cli {

// Exit codes a script can rely on.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_REFUSED = 1;        // the service refused, or the outcome was a refusal
inline constexpr int EXIT_USAGE = 2;          // the command line was wrong
inline constexpr int EXIT_UNREACHABLE = 3;    // the service is not running or did not answer
inline constexpr int EXIT_NOT_PERMITTED = 4;  // this account may not control the service
inline constexpr int EXIT_UNAVAILABLE = 5;    // --gui, and the desktop window is not installed

// One IPC call: method and payload in, the result out; raises the client's
// failure kinds.
using Call = std::function<Json(const std::string& method, const Json& payload)>;

struct Io {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// argv without the program name.
int run(const std::vector<std::string>& args, Io io, Call call = {});

}  // namespace quillmarsh::cli
