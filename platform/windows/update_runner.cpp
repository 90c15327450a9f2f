// The update-plan executor's default command runner on Windows, on the
// shared process runner.
//
// An updater running as SYSTEM must leak nothing into an installer and let
// nothing it was started with choose which program runs: plans name their
// programs by full path, and the child inherits only its output pipe.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/windows/process_runner.h"
#include "update/steps.h"
#include "utils/text.h"

namespace quillmarsh::update::steps {

CommandResult run_argv(const std::vector<std::string>& argv, bool detach, double timeout) {
    if (argv.empty()) throw std::invalid_argument("argv is empty");
    if (!std::filesystem::path(argv[0]).is_absolute())
        throw std::invalid_argument(fmt::format(
            "refusing to run {}: programs are named by full path", text::repr(argv[0])));
    CommandResult result;
    if (detach) {
        result.pid = static_cast<pid_t>(os_windows::start_detached(argv));
        return result;
    }
    if (!(std::isfinite(timeout) && timeout > 0))
        throw std::invalid_argument(fmt::format(
            "a command's time-out must be a positive number of seconds, not {}", timeout));
    try {
        const os_windows::ProcessResult ran = os_windows::run_process(
            argv[0], argv,
            std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(timeout)));
        result.returncode = static_cast<int>(ran.exit_code);
        // Windows programs print to one stream here: both land in `out`.
        result.out = text::to_utf8(ran.out);
    } catch (const os_windows::CommandTimedOut&) {
        throw CommandTimeout(
            fmt::format("command {} timed out after {} seconds", text::repr(argv[0]), timeout));
    } catch (const os_windows::CommandFailed& error) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                error.what());
    }
    return result;
}

}  // namespace quillmarsh::update::steps
