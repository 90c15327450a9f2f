// The agent's service as systemd knows it: the unit quillmarsh-agent.service
// that the Debian package installs. Status, start, stop, restart, enable and
// disable through `systemctl`, run as a program (no shell, no D-Bus library).
//
// The state words are the ones every service backend reports ("running",
// "stopped", "start_pending", "stop_pending", "not_installed",
// "unsupported"), plus "unavailable" when systemd is not the init system of
// this host: then there is no service manager to ask, which is different from
// a manager that gave an answer we could not read ("unsupported").
//
// Everything that changes the host passes the host-mutation guard first;
// `status` only reads and is not guarded (the unprivileged UI calls it).
// `systemctl show` is read from its Key=Value output, whose words systemd
// never translates. The parsers are pure and the class reaches the host only
// through the hooks it is given, so the decisions are tested without systemd.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/service.h"
#include "platform/posix/command_runner.h"
#include "utils/json.h"

namespace quillmarsh::os_linux {

inline constexpr const char* UNIT_NAME = "quillmarsh-agent.service";
inline constexpr const char* SYSTEMCTL_NAME = "systemctl";
// sd_booted(3): this folder exists only when systemd is PID 1.
inline constexpr const char* SYSTEMD_RUNTIME_MARK = "/run/systemd/system";

// `show` and `is-enabled` answer at once; start and stop wait for the job,
// and the unit allows the service 30 s to stop.
inline constexpr std::chrono::seconds QUERY_TIMEOUT{15};
inline constexpr std::chrono::seconds JOB_TIMEOUT{120};
// A unit that systemd reports active may still die in its first moments
// (Type=simple is active as soon as the process exists); start and restart
// look twice this far apart and want the same process both times.
inline constexpr double SETTLE_SECONDS = 2.0;

inline constexpr const char* STATE_RUNNING = "running";
inline constexpr const char* STATE_STOPPED = "stopped";
inline constexpr const char* STATE_START_PENDING = "start_pending";
inline constexpr const char* STATE_STOP_PENDING = "stop_pending";
inline constexpr const char* STATE_NOT_INSTALLED = "not_installed";
inline constexpr const char* STATE_UNSUPPORTED = "unsupported";
inline constexpr const char* STATE_UNAVAILABLE = "unavailable";

// The properties status needs, as `systemctl show` prints them.
inline const std::vector<std::string> SHOW_PROPERTIES = {"LoadState", "ActiveState", "SubState",
                                                         "MainPID", "UnitFileState"};

// Key=Value lines into a map; lines without "=" are skipped, the first "="
// splits, later duplicates replace earlier ones.
std::map<std::string, std::string> parse_show(const std::string& output);

// The reported state for the properties of one unit; null when ActiveState
// is missing or a word systemd does not define ("could not tell", never
// "stopped"). A unit whose file is gone but whose process still runs is
// "running": what matters to a caller about to replace files is the process.
std::optional<std::string> reported_state(const std::map<std::string, std::string>& properties);

// The main process id, null when absent or unreadable; 0 means "no process".
std::optional<long long> main_pid(const std::map<std::string, std::string>& properties);

// The command that runs `verb` on the unit, e.g. {"/usr/bin/systemctl",
// "--no-ask-password", "stop", "quillmarsh-agent.service"}. Plans of the
// updater put the same command in their steps, so the service is stopped and
// started the same way from wherever it is asked. `systemctl` is the one
// found on the system search path, never the caller's PATH.
std::vector<std::string> systemctl_command(const std::string& verb,
                                           const std::string& unit = UNIT_NAME);

struct SystemdServiceHooks {
    // Runs a command line with a time bound; default os_posix::run_command.
    std::function<os_posix::CommandResult(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds timeout)>
        run;
    // Whether systemd is the init system; default: SYSTEMD_RUNTIME_MARK exists.
    std::function<bool()> systemd_booted;
    std::function<void(double)> sleep;  // seconds; default this_thread::sleep_for
    double settle_seconds = SETTLE_SECONDS;
};

class SystemdService : public platform_dispatch::ServiceBackend {
  public:
    explicit SystemdService(SystemdServiceHooks hooks = {}, std::string unit = UNIT_NAME);

    // One of the state words; "unavailable" without systemd, "unsupported"
    // when systemctl cannot be run or its answer cannot be read.
    std::string state();
    // The process systemd runs for the unit (0 when none), null when unknown.
    std::optional<long long> service_pid();
    // Whether the unit is installed at all: its file is known to systemd.
    bool installed();

    // Guarded. True only when the unit runs afterwards, with the same process
    // after the settle time (a service restarted by Restart=on-failure in
    // between is not the success asked about).
    Json start() override;
    // Guarded. True only when the unit is stopped afterwards: callers replace
    // the files of the program once this answers true.
    Json stop() override;
    // Guarded. False for a unit that is not installed; otherwise as start.
    Json restart() override;
    // Guarded. The package puts the unit file in place; installing here means
    // enabling it, so the service starts at boot. True when enabled after.
    Json install(const Json& options) override;
    // Guarded. Disables and stops the unit; true when it is neither enabled
    // nor running afterwards. The unit file stays, it belongs to the package.
    Json remove() override;
    // The state word, as Json text.
    Json status() override;

  private:
    std::optional<std::map<std::string, std::string>> show();
    bool run_job(const std::string& verb, const std::vector<std::string>& extra = {});
    bool settled_running();
    bool enabled();

    SystemdServiceHooks hooks_;
    std::string unit_;
};

std::shared_ptr<platform_dispatch::ServiceBackend> make_service_backend();

}  // namespace quillmarsh::os_linux
