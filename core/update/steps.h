// Carrying out an update plan: an ordered list of steps, each a JSON map with a
// name, a why (carried and printed, never interpreted) and either an argv (a
// command, run directly, never through a shell) or an action.
//
// The plan that is printed is the plan that runs; the executor neither
// reorders nor filters it, stops at the first failing step and reports the
// failure as a value, so the caller can choose between rolling back and giving
// up. It does not consult the host-mutation guard: the updater command takes
// the guard once, before any plan is built.
//
// Actions: move, copy-tree, copy-file, remove-tree, write-file, extract-tar,
// await-beacon, await-status.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::update::steps {

inline constexpr double STEP_TIMEOUT = 900.0;  // the longest a waited command may run
inline constexpr double POLL_SECONDS = 1.0;    // pause between polls of both waits
inline constexpr std::size_t MAX_DETAIL_CHARS = 2000;
inline constexpr std::size_t MAX_STDERR_CHARS = 400;

// A step that did not do what it said. Not an AgentError: it never reaches a
// user as such, the executor turns it into a result.
class StepFailed : public std::runtime_error {
  public:
    // `host_fault`: this machine could not do the step (a library or program
    // missing, the system refusing), which says nothing about the release.
    StepFailed(Json step, const std::string& detail, bool host_fault = false);
    const Json& step() const noexcept { return step_; }
    const std::string& detail() const noexcept { return detail_; }
    bool host_fault() const noexcept { return host_fault_; }

  private:
    Json step_;
    std::string detail_;
    bool host_fault_ = false;
};

// What a command runner reports.
struct CommandResult {
    std::optional<int> returncode;  // null for a detached start
    std::string out;                // standard output, as text
    std::string err;                // standard error, as text
    std::optional<pid_t> pid;       // set for a detached start

    Json to_json() const;
};

using Runner = std::function<CommandResult(const std::vector<std::string>& argv, bool detach)>;
using StatusReader = std::function<std::string()>;
using Sleeper = std::function<void(double seconds)>;
using Clock = std::function<double()>;  // seconds on a monotonic scale

// Runs `argv` directly; argv[0] must be an absolute path (std::invalid_argument
// otherwise), and the child gets a fixed minimal environment. Without
// `detach`, runs it in a process group of its own, waits at most `timeout`
// seconds (which must be positive; std::invalid_argument otherwise) with
// standard output and error captured (standard input is the null device) and
// raises CommandTimeout past it, after killing the whole group. With `detach`,
// starts it in a new session with standard input, output and error on the null
// device and no other descriptor, and returns at once with its pid; the
// process is reaped in the background when it ends. Raises std::system_error
// when the program cannot be started. Defined by the platform layer, on the
// one command runner every program shares.
CommandResult run_argv(const std::vector<std::string>& argv, bool detach = false,
                       double timeout = STEP_TIMEOUT);

class CommandTimeout : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ExecuteOptions {
    Runner runner;               // default run_argv
    StatusReader status_reader;  // needed only by await-status
    Sleeper sleep;               // default a real sleep
    Clock clock;                 // default a monotonic clock
};

// Runs the steps in order and returns {ok, ran, failed, detail, results}. Never
// raises.
Json execute(const Json& steps, const ExecuteOptions& options = {}) noexcept;

// The library extract_tar opens on its first call rather than links, so that
// a service that never unpacks anything does not map it and what it brings in.
inline constexpr const char* ARCHIVE_LIBRARY = "libarchive.so.13";

// The extract-tar action on its own: refuses members that would land outside
// `dst` before writing anything, refuses special files, and tames permissions.
// Raises StepFailed (with `step` attached) on every refusal.
Json extract_tar(const std::filesystem::path& src, const std::filesystem::path& dst,
                 const Json& step = Json::object());

}  // namespace quillmarsh::update::steps
