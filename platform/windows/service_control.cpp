/*
 * Drives a Windows service through the sc command and turns exit codes and printed text into state
 * words and true or false answers. ServiceControl sends each command through its run hook, and the
 * parsers near the top pull the state number or process id out of the output. Operations that
 * change the host pass the dry-run guard before they issue a command. Since sc returns before the
 * service has finished changing, start, stop and uninstall then poll status() until the wanted
 * state shows or the time limit passes. WindowsServiceBackend puts the same operations behind the
 * Json interface.
 */
#include "platform/windows/service_control.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/windows/process_runner.h"
#include "platform/windows/win32.h"
#include "utils/dryrun.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::os_windows {

namespace {

using text::trim;

log_router::Logger service_control_logger() {
    return log_router::get_logger("misc", "service");
}

// Spelled out instead of using std::isspace, so the result does not depend on the locale.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char above 0x7F
// can be.
bool is_word(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Only the text is upper-cased, so `word` must already be in upper case or it can never match.
// Text that ends before the word does counts as no match.
bool equals_ignoring_case(const std::string& text, std::size_t at, const char* word) {
    for (std::size_t i = 0; word[i] != '\0'; ++i) {
        if (at + i >= text.size()) return false;
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i]) return false;
    }
    return true;
}

// The number after `word` at `at`: optional white space, a colon, optional
// white space, then decimal digits. nullopt when the text there does not
// have that shape; a number too large to hold gives a value of -1 so the
// caller can tell "matched" from "not here".
std::optional<long long> number_after(const std::string& text, std::size_t at) {
    // Here `at` is the position just past the word, not the start of it.
    std::size_t i = at;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long long value = 0;
    bool overflow = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Tested before multiplying, because signed overflow is undefined. At the limit,
        // 922337203685477579, the next step gives at most 9223372036854775799, which still fits.
        // Once the flag is set the value is frozen and the loop merely consumes the remaining
        // digits.
        if (value > (std::numeric_limits<long long>::max() - 9) / 10) overflow = true;
        if (!overflow) value = value * 10 + (text[i] - '0');
    }
    // No sign is accepted above, so -1 cannot be confused with a number that was really printed.
    return overflow ? -1 : value;
}

// The first place `word` (upper case) is followed by ": <digits>".
std::optional<long long> first_field(const std::string& output, const char* word, bool whole_word) {
    // With `whole_word` set, the characters on both sides must not be letters, digits or
    // underscores, so "RAPID: 5" does not count as a PID field.
    const std::size_t length = std::char_traits<char>::length(word);
    // Written as a sum because `output.size() - length` would wrap around to a huge value when the
    // output is shorter than the word.
    for (std::size_t at = 0; at + length <= output.size(); ++at) {
        if (!equals_ignoring_case(output, at, word)) continue;
        if (whole_word) {
            if (at > 0 && is_word(output[at - 1])) continue;
            if (at + length < output.size() && is_word(output[at + length])) continue;
        }
        // A word without a colon and digits after it does not end the search. In "STATE : 4
        // RUNNING" the digits stop at the blank and the result is 4.
        if (auto number = number_after(output, at + length)) return number;
    }
    return std::nullopt;
}

// A literal for messages: text in single quotes.
std::string literal(const std::string& text) {
    // Backslashes and single quotes get a backslash in front, so it's becomes 'it\'s' and the end
    // of the quoted text stays clear in the message.
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

bool fits_account_pattern(const std::string& name) {
    if (name.empty() || name.size() > 104) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (std::isalnum(static_cast<unsigned char>(c)) != 0 &&
                static_cast<unsigned char>(c) < 0x80) ||
               c == ' ' || c == '.' || c == '_' || c == '\\' || c == '@' || c == '$' || c == '-';
    });
}

}  // namespace

std::optional<std::string> parse_state(const std::string& output) {
    // The match need not stand as a whole word; the colon and digits that must follow are what
    // identify the field.
    auto number = first_field(output, "STATE", false);
    if (!number) return std::nullopt;
    switch (*number) {
        case 1:
            return std::string(STATE_STOPPED);
        case 2:
            return std::string(STATE_START_PENDING);
        case 3:
            return std::string(STATE_STOP_PENDING);
        // States 5 and 6 are the continue-pending and pause-pending steps, during which the
        // service process is still alive.
        case 4:
        case 5:
        case 6:
            return std::string(STATE_RUNNING);
        case 7:
            return std::string(STATE_STOPPED);
        // Also takes the -1 that stands for a number too large to hold.
        default:
            return std::nullopt;
    }
}

std::optional<unsigned long long> parse_pid(const std::string& output) {
    auto number = first_field(output, "PID", true);
    // A negative value means the digits overflowed. Zero passes through, because it says that the
    // service has no process.
    if (!number || *number < 0) return std::nullopt;
    return static_cast<unsigned long long>(*number);
}

std::string registry_key() {
    return std::string(SERVICES_REGISTRY_ROOT) + "\\" + SERVICE_NAME;
}

std::optional<std::string> unit_path() {
    return std::nullopt;
}

std::string service_account(const std::string& account) {
    // These aliases are compared case-sensitively. "localsystem" is not one of them, but it fits
    // the pattern below and is returned as written.
    if (account.empty() || account == "root" || account == "SYSTEM" || account == "LocalSystem")
        return SERVICE_ACCOUNT;
    if (fits_account_pattern(account)) return account;
    throw std::invalid_argument("service account " + literal(account) +
                                " is not a usable account name");
}

std::vector<std::string> install_argv(const std::string& executable, const std::string& account) {
    // The SCM reads the image path as a command line: unquoted, a path such as
    // C:\Program Files\Quillmarsh\svc.exe would first be tried as
    // C:\Program.exe. A path cannot itself contain a quote.
    if (executable.empty() || executable.find('"') != std::string::npos)
        throw std::invalid_argument("service executable " + literal(executable) +
                                    " is not a usable path");
    // Each option name (ending in "=") and its value travel as two arguments,
    // the form sc documents; joined into one, sc keeps the blank after "="
    // as part of the value and the SCM cannot find the program.
    return {"sc",
            "create",
            SERVICE_NAME,
            "binPath=",
            "\"" + executable + "\"",
            "start=",
            "auto",
            "obj=",
            service_account(account),
            "DisplayName=",
            SERVICE_DISPLAY_NAME};
}

// Works from the real registration arguments instead of a second list, so the text follows
// install_argv when that changes and throws for the same bad input.
std::string render_unit(const std::string& executable, const std::string& account) {
    std::vector<std::pair<std::string, std::string>> options;
    const auto argv = install_argv(executable, account);
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const auto equals = argv[i].find('=');
        // Skips "sc", "create" and the service name, which carry no "=".
        if (equals == std::string::npos) continue;
        const std::string name = argv[i].substr(0, equals);
        // For "binPath=" this is empty, so the following argument becomes the value. Advancing `i`
        // there also keeps a path such as C:\a=b\svc.exe from being read as an option itself.
        std::string value = argv[i].substr(equals + 1);
        // An option alone in its argument takes the next one as its value,
        // whatever that value holds ("=" included).
        if (trim(value).empty() && i + 1 < argv.size()) value = argv[++i];
        options.emplace_back(name, trim(value));
    }
    auto value_of = [&options](const std::string& name) -> std::optional<std::string> {
        for (const auto& [key, value] : options)
            if (key == name) return value;
        return std::nullopt;
    };
    std::string text;
    text += "; Not a file: these are the registry values that `sc create` produces\n";
    text += "; beneath the registry location\n";
    text += "; " + registry_key() + "\n";
    text += "; spelled in sc's vocabulary. The SCM stores Start as a number (auto = 2).\n";
    text += "; Rendered from the registration command for review; nothing writes or\n";
    text += "; reads this text.\n";
    text += std::string("ServiceName = ") + SERVICE_NAME + "\n";
    // Pairs each sc option with its registry value name. This list sets the order of the lines,
    // and an option missing from the arguments gives no line.
    for (auto [option, value_name] :
         {std::pair{"binPath", "ImagePath"}, std::pair{"start", "Start"},
          std::pair{"obj", "ObjectName"}, std::pair{"DisplayName", "DisplayName"}}) {
        if (auto value = value_of(option)) text += std::string(value_name) + " = " + *value + "\n";
    }
    return text;
}

ScResult run_sc(const std::vector<std::string>& argv) {
    // The program is started by its full system path, while argv[0] stays plain "sc". A nonzero
    // exit code is returned as a result, not thrown, so callers must check it.
    auto result = run_process(system_program("sc"), argv, SC_TIMEOUT);
    return ScResult{static_cast<int>(result.exit_code), std::move(result.out)};
}

ServiceControl::ServiceControl(ServiceControlHooks hooks, std::string name)
    : hooks_(std::move(hooks)), name_(std::move(name)) {
    // Each hook is filled in only when empty, so a caller can replace one and keep the defaults
    // for the others.
    if (!hooks_.run) hooks_.run = run_sc;
    if (!hooks_.monotonic)
        hooks_.monotonic = [] {
            // A steady clock keeps the wait deadlines right when the system time is changed.
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    if (!hooks_.sleep)
        hooks_.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
}

// Failure to run sc becomes a state word here, so the polling loops can call this without handling
// those exceptions.
std::string ServiceControl::status() {
    ScResult result;
    try {
        result = hooks_.run({"sc", "query", name_});
    } catch (const CommandFailed& error) {
        service_control_logger()->debug("sc query could not be run: {}", error.what());
        return STATE_UNSUPPORTED;
    } catch (const win32::WindowsUnavailable& error) {
        service_control_logger()->debug("sc query could not be run: {}", error.what());
        return STATE_UNSUPPORTED;
    }
    // Checked before the text is parsed, since this exit code alone settles the answer.
    if (result.exit_code == ERROR_SERVICE_DOES_NOT_EXIST_CODE) return STATE_NOT_INSTALLED;
    if (auto state = parse_state(result.out)) return *state;
    return result.exit_code != 0 ? STATE_NOT_INSTALLED : STATE_UNSUPPORTED;
}

std::optional<unsigned long long> ServiceControl::service_pid() {
    ScResult result;
    try {
        result = hooks_.run({"sc", "queryex", name_});
    } catch (const CommandFailed& error) {
        service_control_logger()->debug("sc queryex could not be run: {}", error.what());
        return std::nullopt;
    } catch (const win32::WindowsUnavailable& error) {
        service_control_logger()->debug("sc queryex could not be run: {}", error.what());
        return std::nullopt;
    }
    // After a failed query the text is not searched, so digits in an error message cannot pass for
    // a process id.
    if (result.exit_code != 0) return std::nullopt;
    return parse_pid(result.out);
}

// A refused start gives false, but when sc cannot be run or times out, the runner's exception goes
// on to the caller; only the queries catch it.
bool ServiceControl::start() {
    dryrun::require_host_mutation("start the Quillmarsh service");
    auto result = hooks_.run({"sc", "start", name_});
    // An already running service is no failure, yet it still has to pass the same stability check
    // as a fresh start.
    if (result.exit_code != 0 && result.exit_code != ERROR_SERVICE_ALREADY_RUNNING_CODE)
        return false;
    return wait_until_running(hooks_.wait_limit_seconds);
}

bool ServiceControl::stop() {
    dryrun::require_host_mutation("stop the Quillmarsh service");
    // `sc stop` returns once the SCM accepted the request, well before the
    // program is out of use; callers replace files on a true answer.
    auto result = hooks_.run({"sc", "stop", name_});
    // "Not active" means there was nothing to stop; the wait still confirms the state before true
    // is returned.
    if (result.exit_code != 0 && result.exit_code != ERROR_SERVICE_NOT_ACTIVE_CODE) return false;
    return wait_until_stopped(hooks_.wait_limit_seconds);
}

bool ServiceControl::restart() {
    dryrun::require_host_mutation("restart the Quillmarsh service");
    const std::string state = status();
    if (state == STATE_NOT_INSTALLED) return false;
    // A service already stopped skips the stop command. Otherwise start() is reached only after a
    // confirmed stop.
    if (state != STATE_STOPPED && !stop()) {
        service_control_logger()->warn("service did not stop within {}s; not starting it again",
                                       static_cast<int>(hooks_.wait_limit_seconds));
        return false;
    }
    return start();
}

bool ServiceControl::install(const std::string& executable) {
    dryrun::require_host_mutation("install the Quillmarsh service");
    // LocalSystem, automatic start: the agent runs at boot with nobody signed in.
    auto argv = install_argv(executable, "root");
    // Index 2 is where install_argv puts the service name, so the two must change together. This
    // lets a control built with another name register under that name.
    argv[2] = name_;
    auto result = hooks_.run(argv);
    if (result.exit_code != 0) return false;
    return status() != STATE_NOT_INSTALLED;
}

// Nothing here stops the service. Windows keeps a running service registered until it ends, so
// stop it first or the wait can run out and give false.
bool ServiceControl::uninstall() {
    dryrun::require_host_mutation("remove the Quillmarsh service");
    auto result = hooks_.run({"sc", "delete", name_});
    // Already absent is the result asked for, so removing twice succeeds both times.
    if (result.exit_code == ERROR_SERVICE_DOES_NOT_EXIST_CODE) return true;
    if (result.exit_code != 0) return false;
    // `sc delete` also succeeds when the SCM has only flagged the service for
    // removal because handles to it are still open.
    return wait_until_deleted(hooks_.wait_limit_seconds);
}

// One sighting of "running" is not enough, because a program may crash right after starting. If it
// shows process 4120 and still shows 4120 after the settle time, the answer is true; 5308 the
// second time gives false.
bool ServiceControl::wait_until_running(double limit_seconds) {
    const double deadline = hooks_.monotonic() + limit_seconds;
    for (;;) {
        const std::string state = status();
        if (state == STATE_RUNNING) {
            auto first_pid = service_pid();
            hooks_.sleep(SETTLE_SECONDS);
            if (status() != STATE_RUNNING) return false;
            auto second_pid = service_pid();
            // When either process id could not be read, the two running states decide alone.
            if (!first_pid || !second_pid) return true;
            // A service the SCM restarted under its recovery actions runs in
            // a new process: not the success that was asked about.
            return *first_pid != 0 && *first_pid == *second_pid;
        }
        // Neither state can turn into running by waiting, so the loop ends early.
        if (state == STATE_NOT_INSTALLED || state == STATE_UNSUPPORTED) return false;
        // Tested after the query, so even a limit of zero gets one look at the state. The settle
        // pause and the time sc itself takes can carry the call past the limit.
        if (hooks_.monotonic() >= deadline) return false;
        hooks_.sleep(POLL_INTERVAL_SECONDS);
    }
}

bool ServiceControl::wait_until_stopped(double limit_seconds) {
    const double deadline = hooks_.monotonic() + limit_seconds;
    for (;;) {
        const std::string state = status();
        if (state == STATE_STOPPED) return true;
        // A missing service is not reported as stopped. An "unsupported" answer, by contrast, is
        // asked again until the deadline.
        if (state == STATE_NOT_INSTALLED) return false;
        if (hooks_.monotonic() >= deadline) return false;
        hooks_.sleep(POLL_INTERVAL_SECONDS);
    }
}

bool ServiceControl::wait_until_deleted(double limit_seconds) {
    const double deadline = hooks_.monotonic() + limit_seconds;
    for (;;) {
        const std::string state = status();
        if (state == STATE_NOT_INSTALLED) return true;
        // Being unable to tell is not proof of removal, so this must not count as success.
        if (state == STATE_UNSUPPORTED) return false;
        if (hooks_.monotonic() >= deadline) return false;
        hooks_.sleep(POLL_INTERVAL_SECONDS);
    }
}

WindowsServiceBackend::WindowsServiceBackend(ServiceControl control)
    : control_(std::move(control)) {}

Json WindowsServiceBackend::install(const Json& options) {
    // The order matters: the type is confirmed before the key is looked up, and the value must be
    // a string before it is read as one. Bad options throw before any command runs.
    if (!options.is_object() || !options.contains("executable") ||
        !options["executable"].is_string())
        throw std::invalid_argument("install needs the executable's full path");
    return control_.install(options["executable"].get<std::string>());
}
Json WindowsServiceBackend::status() {
    return control_.status();
}
Json WindowsServiceBackend::start() {
    return control_.start();
}
Json WindowsServiceBackend::stop() {
    return control_.stop();
}
Json WindowsServiceBackend::restart() {
    return control_.restart();
}
// The interface's name for this operation is remove; it maps to uninstall(), including its wait
// for the registration to disappear.
Json WindowsServiceBackend::remove() {
    return control_.uninstall();
}

}  // namespace quillmarsh::os_windows
