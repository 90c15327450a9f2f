// Installing an update on Linux: the install tree /opt/quillmarsh-agent is
// replaced from the signed tar archive by the updater program, which runs as
// an instance of the packaged unit quillmarsh-agent-update@.service: an
// ordinary child of the service would sit in the service's control group and
// die with it half-way through, and a unit whose command line the service
// chose (systemd-run) would let a compromised service have PID 1 run anything
// outside its sandbox. The instance word names the request (see
// update/updater_request.h); nothing else crosses.
//
// The plans: unpack beside the tree, stop the service, move the old tree
// aside (never delete it), move the new one in, start, wait for the new
// build's start beacon; the rollback mirrors it. Only the kept tree this
// backend made (the install root with ".previous-" and a version after it)
// is ever discarded. Without systemd as init there is no way to run the
// updater outside the service, so the answer is `unsupported`: never a
// refusal, which would count against a good release.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/updater_service.h"
#include "platform/posix/command_runner.h"
#include "update/updater_request.h"

namespace quillmarsh::os_linux {

inline constexpr const char* INSTALL_ROOT = "/opt/quillmarsh-agent";
inline constexpr const char* PREVIOUS_INFIX = ".previous-";

struct LinuxUpdaterOptions {
    std::string install_root = INSTALL_ROOT;
    // The updater program started for an install or a rollback.
    std::string updater = std::string(INSTALL_ROOT) + "/bin/quillmarsh-agent-updater";
    // The service manager as plan steps name it: stop and start commands.
    std::vector<std::string> stop_command;   // default systemctl stop <unit>
    std::vector<std::string> start_command;  // default systemctl start <unit>
    // Starts the updater outside the service; given the unit name and the
    // argv that unit runs. Default: systemctl start <name>, an instance of the
    // packaged template whose command line is fixed (the argv is not sent).
    std::function<os_posix::CommandResult(const std::string& unit,
                                          const std::vector<std::string>& argv)>
        run_unit;
    std::function<bool()> systemd_booted;  // default: /run/systemd/system exists
    double beacon_timeout = 90.0;
};

class LinuxUpdater : public platform_dispatch::UpdaterBackend {
  public:
    explicit LinuxUpdater(LinuxUpdaterOptions options = {});

    Installer installer() override;
    Json roll_back(const Json& marker, const std::string& state_dir) override;
    Json discard_previous(const Json& marker, const std::string& state_dir) override;
    Json describe() override;
    bool available() override;
    Json plan(const Json& staged, const std::string& running_version, const std::string& state_dir,
              const PathExists& exists, std::optional<double> now,
              const std::optional<std::string>& previous_installer) override;
    Json rollback_plan(const Json& marker, const std::string& state_dir, const PathExists& exists,
                       std::optional<double> now) override;

    // The kept tree for `version`, beside the install root.
    std::string previous_path(const std::string& version) const;

  private:
    Json start_updater(const update::UpdaterRequest& request);
    Json start_updater(const std::string& unit, const std::vector<std::string>& argv);
    LinuxUpdaterOptions options_;
};

std::shared_ptr<platform_dispatch::UpdaterBackend> make_updater_backend();

}  // namespace quillmarsh::os_linux
