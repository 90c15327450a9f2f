// The agent's Windows service as the Service Control Manager (SCM) knows it:
// register, query, start, stop, restart and remove it by running the
// system's `sc` command (never through a shell) and reading its output.
//
// State is always read from the state number in `sc` output, never from the
// state word, because the word is translated on non-English systems and the
// number is not. Everything that changes the host passes the host-mutation
// guard first; `status` and `service_pid` only read and are not guarded (the
// unprivileged UI calls `status`).
//
// The parsers and renderers are pure. The class reaches the host through a
// runner and a clock it is given, so its waits are tested without an SCM.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/service.h"
#include "utils/json.h"

namespace quillmarsh::os_windows {

inline constexpr const char* SERVICE_NAME = "QuillmarshAgent";
inline constexpr const char* SERVICE_DISPLAY_NAME = "Quillmarsh Agent";
inline constexpr const char* SERVICE_DESCRIPTION =
    "Keeps this device protected by your Quillmarsh firewall.";
inline constexpr const char* SERVICE_ACCOUNT = "LocalSystem";
inline constexpr const char* SERVICES_REGISTRY_ROOT = "HKLM\\SYSTEM\\CurrentControlSet\\Services";

inline constexpr std::chrono::seconds SC_TIMEOUT{15};
inline constexpr double WAIT_LIMIT_SECONDS = 30.0;
inline constexpr double POLL_INTERVAL_SECONDS = 1.0;
inline constexpr double SETTLE_SECONDS = 2.0;

inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST_CODE = 1060;
inline constexpr int ERROR_SERVICE_ALREADY_RUNNING_CODE = 1056;
inline constexpr int ERROR_SERVICE_NOT_ACTIVE_CODE = 1062;

// Reported states.
inline constexpr const char* STATE_RUNNING = "running";
inline constexpr const char* STATE_STOPPED = "stopped";
inline constexpr const char* STATE_START_PENDING = "start_pending";
// SCM state 3. Never "stopped": a start issued while the SCM is still
// stopping the service is refused, and callers replace files after a stop.
inline constexpr const char* STATE_STOP_PENDING = "stop_pending";
inline constexpr const char* STATE_NOT_INSTALLED = "not_installed";
inline constexpr const char* STATE_UNSUPPORTED = "unsupported";

// The state in `sc query` output: the first "STATE : <number>" (any case),
// the number mapped; null when there is no state line or the number is not
// one the SCM defines ("could not tell", never "stopped").
std::optional<std::string> parse_state(const std::string& output);
// The first "PID : <number>" standing as a word (any case), or null.
std::optional<unsigned long long> parse_pid(const std::string& output);

// HKLM\SYSTEM\CurrentControlSet\Services\QuillmarshAgent
std::string registry_key();
// Always null: Windows keeps no service definition file, and a made-up path
// would make callers conclude "not installed".
std::optional<std::string> unit_path();
// "LocalSystem" for "", "root", "SYSTEM" and "LocalSystem"; any other name
// that fits the account pattern unchanged. Raises std::invalid_argument
// "service account %r is not a usable account name" otherwise.
std::string service_account(const std::string& account);
// The registration command: sc create QuillmarshAgent binPath= "<exe>"
// start= auto obj= <account> DisplayName= "Quillmarsh Agent", each option
// name and its value as two arguments. The executable path is registered
// quoted, so a path with spaces cannot be read as a shorter program path.
std::vector<std::string> install_argv(const std::string& executable,
                                      const std::string& account = "root");
// The registry values that registration produces, as text for review;
// nothing writes or reads it.
std::string render_unit(const std::string& executable, const std::string& account = "root");

struct ScResult {
    int exit_code = 0;
    std::string out;
};

// Runs one `sc` command line (argv[0] is "sc"). Raises when `sc` cannot be
// run or does not finish within the time-out.
using ScRunner = std::function<ScResult(const std::vector<std::string>& argv)>;

// The system's own sc.exe with the 15 s time-out. Off Windows every call
// raises WindowsUnavailable.
ScResult run_sc(const std::vector<std::string>& argv);

struct ServiceControlHooks {
    ScRunner run;                       // default run_sc
    std::function<double()> monotonic;  // seconds; default steady_clock
    std::function<void(double)> sleep;  // seconds; default this_thread::sleep_for
    // Limit of the waits that start, stop and uninstall run.
    double wait_limit_seconds = WAIT_LIMIT_SECONDS;
};

class ServiceControl {
  public:
    explicit ServiceControl(ServiceControlHooks hooks = {}, std::string name = SERVICE_NAME);

    // One of the reported states; "unsupported" when `sc` cannot be run.
    std::string status();
    // The service's process id (0 when it holds none; 0 and null differ),
    // null when `sc queryex` failed or printed no PID.
    std::optional<unsigned long long> service_pid();

    // Guarded. True only when running (and stable) afterwards.
    bool start();
    // Guarded. True only when stopped afterwards.
    bool stop();
    // Guarded. Stop to completion, then start; true when running afterwards.
    bool restart();
    // Guarded. True when registration succeeded and the SCM knows the service.
    bool install(const std::string& executable);
    // Guarded. True only when the registration is gone from the SCM.
    bool uninstall();

    bool wait_until_running(double limit_seconds = WAIT_LIMIT_SECONDS);
    bool wait_until_stopped(double limit_seconds = WAIT_LIMIT_SECONDS);
    bool wait_until_deleted(double limit_seconds = WAIT_LIMIT_SECONDS);

  private:
    ServiceControlHooks hooks_;
    std::string name_;
};

// The platform's service backend over ServiceControl: `status` gives the
// state word, `install` takes {"executable": path} and the other operations
// give true or false.
class WindowsServiceBackend : public platform_dispatch::ServiceBackend {
  public:
    explicit WindowsServiceBackend(ServiceControl control = ServiceControl());
    Json install(const Json& options) override;
    Json status() override;
    Json start() override;
    Json stop() override;
    Json restart() override;
    Json remove() override;

  private:
    ServiceControl control_;
};

}  // namespace quillmarsh::os_windows
