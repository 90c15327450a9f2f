// The one way this agent starts other programs on a POSIX system: as an
// argument vector, fed standard input and with what it prints collected,
// within a time bound; or detached, for a hand-off nobody waits for. Written
// against POSIX only, so the same code serves macOS and Linux.
//
// No shell is involved, so nothing in an argument is ever interpreted. The
// child is started with posix_spawn (no code of ours runs between fork and
// exec in a process that may hold other threads) and gets only descriptors 0,
// 1 and 2 whatever their close-on-exec flags say, the environment it is given
// (never this process's), every signal at its default and none blocked, and a
// process group of its own that is killed whole on time-out: a shell's
// children hold its output open and would outlive a kill of the shell alone.
// Input travels over a socket, never on the command line where any local user
// could read it through the process list; without input the child reads
// /dev/null.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::os_posix {

// The programs a privileged process may run are looked up here only, never
// on the caller's PATH, which anyone who set the environment could point at
// a program of their own.
inline constexpr const char* SYSTEM_SEARCH_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

struct CommandResult {
    int exit_code = -1;  // -1 when ended by a signal or killed on time-out
    int signal = 0;      // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string out;
    std::string err;
    bool ok() const { return !timed_out && signal == 0 && exit_code == 0; }
};

struct CommandOptions {
    std::string_view input;
    std::chrono::milliseconds timeout{5000};
    // The child's whole environment; nullopt gives it the system search path
    // and the C locale, never this process's environment.
    std::optional<std::vector<std::string>> env;
    // Output beyond this is read and dropped.
    std::size_t max_output = 1 << 20;
    // When set and it turns true, the child's group is killed at once and
    // the run counts as timed out.
    const std::atomic<bool>* cancel = nullptr;
};

// The absolute path of an executable regular file called `name` in the first
// folder of `search_path` (colon-separated) that has one. A name with a slash
// in it is never looked up.
std::optional<std::string> find_program(const std::string& name,
                                        const std::string& search_path = SYSTEM_SEARCH_PATH);

// argv[0] must be an absolute path (std::invalid_argument otherwise). Raises
// std::system_error when the program cannot be started.
CommandResult run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Starts `argv` in a session of its own with standard input, output and error
// on the null device and no other descriptor, and returns its pid at once; it
// is reaped in the background when it ends, so it never lingers as a zombie
// under a long-running caller. `env` as for run_command. Raises as
// run_command does.
pid_t start_detached(const std::vector<std::string>& argv,
                     const std::optional<std::vector<std::string>>& env = std::nullopt);

// The first line of what a program printed, at most 200 bytes: enough to say
// why it failed in a log line without copying a whole report into it.
inline std::string first_line(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 200) line.resize(200);
    return line;
}

}  // namespace quillmarsh::os_posix
