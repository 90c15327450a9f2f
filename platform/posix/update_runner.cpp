// The update-plan executor's default command runner on POSIX systems, on the
// shared command runner.
//
// A root updater must leak nothing into an installer or a hand-off, and
// nothing it was started with may choose which program runs or change how it
// behaves: plans name their programs by absolute path and they run with this
// fixed PATH and locale.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/posix/command_runner.h"
#include "update/steps.h"
#include "utils/text.h"

namespace quillmarsh::update::steps {
namespace {

const std::vector<std::string>& child_environment() {
    static const std::vector<std::string> env = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LC_ALL=C",
    };
    return env;
}

void check_argv(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("argv is empty");
    if (argv[0].empty() || argv[0][0] != '/')
        throw std::invalid_argument(fmt::format(
            "refusing to run {}: programs are named by absolute path", text::repr(argv[0])));
}

}  // namespace

CommandResult run_argv(const std::vector<std::string>& argv, bool detach, double timeout) {
    check_argv(argv);
    CommandResult result;
    if (detach) {
        result.pid = os_posix::start_detached(argv, child_environment());
        return result;
    }
    if (!(std::isfinite(timeout) && timeout > 0))
        throw std::invalid_argument(fmt::format(
            "a command's time-out must be a positive number of seconds, not {}", timeout));
    os_posix::CommandOptions options;
    options.timeout =
        std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(timeout));
    options.env = child_environment();
    // An installer's whole report is kept; the executor cuts what it shows.
    options.max_output = std::numeric_limits<std::size_t>::max();
    const os_posix::CommandResult ran = os_posix::run_command(argv, options);
    if (ran.timed_out)
        throw CommandTimeout(
            fmt::format("command {} timed out after {} seconds", text::repr(argv[0]), timeout));
    result.returncode = ran.signal != 0 ? -ran.signal : ran.exit_code;
    result.out = text::to_utf8(ran.out);
    result.err = text::to_utf8(ran.err);
    return result;
}

}  // namespace quillmarsh::update::steps
