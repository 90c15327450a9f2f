// Installing an update on Windows: the release's own setup program, run
// silently by a copy of the updater program that the service starts as a
// detached process. The copy is placed outside the install folder (in a
// folder only SYSTEM and Administrators may change), because the setup
// program replaces that folder and Windows refuses to overwrite a program
// that is running.
//
// The previous version is kept as its setup program: each install copies the
// new release's setup program into <state>\updates\installers, where it
// stays after the update is confirmed, since it is what returns the device
// to this version should the next update fail. A device whose running build
// was installed by other means has no such program before its first update,
// and a rollback then answers "no earlier version".
//
// The plans: copy the setup program into the installers folder, stop the
// service and wait for the stopped state (sc comes back as soon as the stop
// is accepted, while the service may still hold its files open), run the
// setup program silently, start the service, wait for the new build's start
// beacon. The rollback runs the kept setup program of the previous version
// the same way. Planning is portable and tested on every platform; placing
// and starting the updater happen on Windows only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/updater_service.h"

namespace quillmarsh::os_windows {

inline constexpr const char* WINDOWS_INSTALL_ROOT = "C:\\Program Files\\Quillmarsh Agent";
inline constexpr const char* UPDATER_PROGRAM = "quillmarsh-agent-updater.exe";
inline constexpr const char* SETUP_PREFIX = "quillmarsh-agent-setup-";

struct WindowsUpdaterOptions {
    std::string install_root = WINDOWS_INSTALL_ROOT;
    // sc.exe as plan steps name it; default the system's own.
    std::string sc_program;
    // How the release's setup program is told to install without asking
    // anything and without restarting the machine.
    std::vector<std::string> setup_arguments = {"/quiet", "/norestart"};
    double stop_timeout = 60.0;
    double beacon_timeout = 90.0;
    // Whether this host can run the updater at all; default: Win32 is there.
    std::function<bool()> on_windows;
    // Copies the installed updater program to `copy`, in a folder only
    // SYSTEM and Administrators may change. Raises when it cannot.
    std::function<void(const std::string& program, const std::string& copy)> place_updater;
    // Starts `argv` as a detached process outside the service's process
    // group and job; answers its process id. Raises when it cannot.
    std::function<unsigned long(const std::vector<std::string>& argv)> start_detached;
    // The version this build is; default the agent's own.
    std::string running_version;
};

class WindowsUpdater : public platform_dispatch::UpdaterBackend {
  public:
    explicit WindowsUpdater(WindowsUpdaterOptions options = {});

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
    std::optional<std::string> retained_installer(const std::string& state_dir,
                                                  const std::string& running_version) override;

    // <state>\updates\installers\quillmarsh-agent-setup-<version>.exe; empty
    // for a version text that could not name a file.
    std::string installer_path(const std::string& state_dir, const std::string& version) const;
    // <state>\updates\updater\quillmarsh-agent-updater.exe: the copy that runs.
    std::string updater_copy_path(const std::string& state_dir) const;

  private:
    // Places the updater outside the install folder and starts it with
    // `arguments`: {"started", "detail"}.
    Json start_updater(const std::string& state_dir, const std::vector<std::string>& arguments);

    WindowsUpdaterOptions options_;
};

std::shared_ptr<platform_dispatch::UpdaterBackend> make_updater_backend();

}  // namespace quillmarsh::os_windows
