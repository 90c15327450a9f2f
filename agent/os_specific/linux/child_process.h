// Runs a program as an argument vector, feeding it standard input and
// collecting its output within a time bound.
//
// No shell is involved, so nothing in an argument is ever interpreted. The
// child starts in its own process group with only descriptors 0, 1 and 2 and
// the environment it is given; on time-out the whole group is killed. Input
// travels over a pipe, never on the command line where any local user could
// read it through /proc.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::os_linux {

struct ChildResult {
    int exit_code = -1;  // -1 when ended by a signal or killed on time-out
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return !timed_out && signal == 0 && exit_code == 0; }
};

struct ChildOptions {
    std::string_view input;
    std::chrono::milliseconds timeout{10000};
    // The child's whole environment; nullopt gives it a minimal one (a fixed
    // PATH and the C locale), never this process's.
    std::optional<std::vector<std::string>> env;
    // Output beyond this is read and dropped.
    std::size_t max_output = 1 << 20;
};

// argv[0] must be an absolute path. Raises std::system_error when the program
// cannot be started.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace quillmarsh::os_linux
