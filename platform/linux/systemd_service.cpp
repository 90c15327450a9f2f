/*
 * Drives one systemd unit by running systemctl and reading what it prints. Queries go through
 * show(), which has parse_show split the output into a map from which state, service_pid and
 * enabled take their part; changes go through run_job. No answer is cached, so two queries in a
 * row may see different moments. A change is judged by the unit's state afterwards, not by the
 * exit code alone. A failed query yields an unknown value, whereas a job that cannot be launched
 * throws.
 */
#include "platform/linux/systemd_service.h"

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "utils/dryrun.h"
#include "utils/log_router.h"

namespace quillmarsh::os_linux {
namespace {

log_router::Logger systemd_service_logger() {
    return log_router::get_logger("misc", "service");
}

os_posix::CommandResult run_default(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) {
    os_posix::CommandOptions options;
    options.timeout = timeout;
    return os_posix::run_command(argv, options);
}

bool systemd_booted_default() {
    std::error_code ec;
    return std::filesystem::is_directory(SYSTEMD_RUNTIME_MARK, ec);
}

std::string join_argv(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += ' ';
        out += arg;
    }
    return out;
}

std::string whole_first_line(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

std::map<std::string, std::string> parse_show(const std::string& output) {
    std::map<std::string, std::string> properties;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        properties[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return properties;
}

std::optional<std::string> reported_state(const std::map<std::string, std::string>& properties) {
    const auto active = properties.find("ActiveState");
    if (active == properties.end()) return std::nullopt;
    const std::string& state = active->second;
    if (state == "active" || state == "reloading") return STATE_RUNNING;
    if (state == "activating") return STATE_START_PENDING;
    if (state == "deactivating") return STATE_STOP_PENDING;
    // LoadState counts only in this branch: inactive with not-found is not_installed, while active
    // with not-found has already been answered as running. A failed unit is reported as stopped,
    // so stop() can answer true for it.
    if (state == "inactive" || state == "failed" || state == "maintenance") {
        const auto load = properties.find("LoadState");
        if (load != properties.end() && load->second == "not-found") return STATE_NOT_INSTALLED;
        return STATE_STOPPED;
    }
    return std::nullopt;
}

std::optional<long long> main_pid(const std::map<std::string, std::string>& properties) {
    const auto it = properties.find("MainPID");
    if (it == properties.end() || it->second.empty()) return std::nullopt;
    try {
        std::size_t used = 0;
        const long long pid = std::stoll(it->second, &used);
        // stoll stops at the first character that is not a digit: for "12ab" used is 2 while the
        // size is 4, so the text is refused rather than read as 12. Text without a number, or one
        // out of range, throws and also ends as null.
        if (used != it->second.size() || pid < 0) return std::nullopt;
        return pid;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> systemctl_command(const std::string& verb, const std::string& unit) {
    const std::string program =
        os_posix::find_program(SYSTEMCTL_NAME).value_or(std::string("/usr/bin/") + SYSTEMCTL_NAME);
    // show and run_job insert their options by position, so the program must stay first and the
    // unit last. --no-ask-password makes a call that lacks the needed rights fail instead of
    // waiting for a password.
    return {program, "--no-ask-password", verb, unit};
}

SystemdService::SystemdService(SystemdServiceHooks hooks, std::string unit)
    : hooks_(std::move(hooks)), unit_(std::move(unit)) {
    if (!hooks_.run) hooks_.run = run_default;
    if (!hooks_.systemd_booted) hooks_.systemd_booted = systemd_booted_default;
    if (!hooks_.sleep) {
        hooks_.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    }
}

std::optional<std::map<std::string, std::string>> SystemdService::show() {
    std::vector<std::string> argv = systemctl_command("show", unit_);
    std::string properties;
    for (const auto& name : SHOW_PROPERTIES) properties += (properties.empty() ? "" : ",") + name;
    // The options go right after the program: --no-pager, then --property=LoadState,ActiveState
    // and so on, ahead of --no-ask-password, show and the unit.
    argv.insert(argv.begin() + 1, {"--no-pager", "--property=" + properties});
    try {
        const auto result = hooks_.run(argv, QUERY_TIMEOUT);
        if (!result.ok()) {
            systemd_service_logger()->debug("{} failed (exit {}): {}", join_argv(argv),
                                            result.exit_code, whole_first_line(result.err));
            return std::nullopt;
        }
        return parse_show(result.out);
    } catch (const std::exception& error) {
        systemd_service_logger()->debug("could not run {}: {}", join_argv(argv), error.what());
        return std::nullopt;
    }
}

std::string SystemdService::state() {
    if (!hooks_.systemd_booted()) return STATE_UNAVAILABLE;
    const auto properties = show();
    // A failed query and an unknown state word both end as unsupported; neither is passed off as
    // stopped.
    if (!properties) return STATE_UNSUPPORTED;
    return reported_state(*properties).value_or(STATE_UNSUPPORTED);
}

std::optional<long long> SystemdService::service_pid() {
    if (!hooks_.systemd_booted()) return std::nullopt;
    const auto properties = show();
    if (!properties) return std::nullopt;
    return main_pid(*properties);
}

bool SystemdService::installed() {
    const std::string now = state();
    // Unsupported counts as not installed here, so install() does not go on when the state cannot
    // be read.
    return now != STATE_NOT_INSTALLED && now != STATE_UNAVAILABLE && now != STATE_UNSUPPORTED;
}

bool SystemdService::enabled() {
    if (!hooks_.systemd_booted()) return false;
    const auto properties = show();
    if (!properties) return false;
    const auto it = properties->find("UnitFileState");
    // enabled-runtime is an enablement kept under /run, which lasts only until the next boot.
    // Other words, such as static or masked, give false, as does a failed query.
    return it != properties->end() && (it->second == "enabled" || it->second == "enabled-runtime");
}

// Raises when systemctl cannot be started at all, like the other backends:
// the caller asked for a change and must learn that nothing was tried.
bool SystemdService::run_job(const std::string& verb, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = systemctl_command(verb, unit_);
    // Extras go just before the unit, so remove() runs systemctl --no-ask-password disable --now
    // and then the unit name.
    argv.insert(argv.end() - 1, extra.begin(), extra.end());
    const auto result = hooks_.run(argv, JOB_TIMEOUT);
    if (result.ok()) return true;
    systemd_service_logger()->warn(
        "{} failed ({}): {}", join_argv(argv),
        result.timed_out ? std::string("timed out") : "exit " + std::to_string(result.exit_code),
        whole_first_line(result.err));
    return false;
}

bool SystemdService::settled_running() {
    if (state() != STATE_RUNNING) return false;
    const auto first = service_pid();
    hooks_.sleep(hooks_.settle_seconds);
    if (state() != STATE_RUNNING) return false;
    const auto second = service_pid();
    // Process 100 seen both times gives true; 100 and then 107 means the unit was restarted in
    // between and gives false, as does 0 both times. If either id cannot be read, the two running
    // states decide alone.
    if (!first || !second) return true;
    return *first != 0 && *first == *second;
}

Json SystemdService::start() {
    dryrun::require_host_mutation("start the Quillmarsh service");
    if (!hooks_.systemd_booted()) return false;
    if (!run_job("start")) return false;
    return settled_running();
}

Json SystemdService::stop() {
    dryrun::require_host_mutation("stop the Quillmarsh service");
    if (!hooks_.systemd_booted()) return false;
    if (!run_job("stop")) return false;
    // Only stopped will do: stop_pending or an unreadable state gives false, because the process
    // may still be there.
    return state() == STATE_STOPPED;
}

Json SystemdService::restart() {
    dryrun::require_host_mutation("restart the Quillmarsh service");
    const std::string now = state();
    // An unreadable state does not block the restart; settled_running must still see the unit
    // running before this answers true.
    if (now == STATE_NOT_INSTALLED || now == STATE_UNAVAILABLE) return false;
    if (!run_job("restart")) return false;
    return settled_running();
}

Json SystemdService::install(const Json& /*options*/) {
    dryrun::require_host_mutation("install the Quillmarsh service");
    if (!installed()) return false;
    if (!run_job("enable")) return false;
    return enabled();
}

Json SystemdService::remove() {
    dryrun::require_host_mutation("remove the Quillmarsh service");
    const std::string now = state();
    // Nothing to remove is success, so a call for a unit that is already gone answers true.
    // Without systemd there is nobody to ask, and the answer is false.
    if (now == STATE_NOT_INSTALLED) return true;
    if (now == STATE_UNAVAILABLE) return false;
    if (!run_job("disable", {"--now"})) return false;
    const std::string after = state();
    return after != STATE_RUNNING && after != STATE_STOP_PENDING && !enabled();
}

Json SystemdService::status() {
    return state();
}

std::shared_ptr<platform_dispatch::ServiceBackend> make_service_backend() {
    return std::make_shared<SystemdService>();
}

}  // namespace quillmarsh::os_linux
