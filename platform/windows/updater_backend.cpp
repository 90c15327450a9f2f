/*
 * Plans, starts and undoes agent updates that are installed by a setup program. An install or
 * rollback is handed to a copy of the updater in the state folder, started detached, while plan
 * and rollback_plan only describe steps as JSON and run nothing. Each setup program has one path
 * derived from the state folder and its version, and a previous installer is accepted only if its
 * path equals that derived string. A plan keeps the new installer there first, so that a later
 * rollback can run it and a later discard can remove it.
 */
#include "platform/windows/updater_backend.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/backends/updater_handoff.h"
#include "platform/windows/process_runner.h"
#include "platform/windows/service_control.h"
#include "platform/windows/win32.h"
#include "update/updater_request.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/log_router.h"

#if defined(_WIN32)
#include "platform/windows/private_folder.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_handle.h"
#endif

namespace fs = std::filesystem;

namespace quillmarsh::os_windows {
namespace {

namespace updater_handoff = platform_dispatch::updater_handoff;

log_router::Logger updater_backend_logger() {
    return log_router::get_logger("misc", "platform_dispatch");
}

using updater_handoff::beacon_path;
using updater_handoff::text_of;

constexpr const char* NO_EARLIER_VERSION =
    "no earlier version was kept on this device: its running build was not installed by an "
    "update";

#if defined(_WIN32)

void copy_updater(const std::string& program, const std::string& copy) {
    // The folder has to be private before the delete and the copy; otherwise another account could
    // put a file back between the two.
    ensure_private_folder(fs::path(copy).parent_path());
    // A file left there before the folder was made private may belong to
    // someone else, whose ownership would let them rewrite it after the
    // copy: it goes, and the copy is a new file of ours that inherits the
    // folder's access list.
    if (!::DeleteFileW(widen(copy).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "removing an earlier copy of the updater");
    // TRUE makes the copy fail if the target exists, so a file that reappears after the delete
    // causes an error and is not written into.
    if (!::CopyFileW(widen(program).c_str(), widen(copy).c_str(), TRUE))
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "copying the updater out of the install folder");
}

#else

[[noreturn]] void copy_updater(const std::string&, const std::string&) {
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

#endif

}  // namespace

// Only options left empty are filled in, so a caller can replace single parts, such as the
// platform test or the process start. A copy of the finished options keeps every choice made here.
WindowsUpdater::WindowsUpdater(WindowsUpdaterOptions options) : options_(std::move(options)) {
    if (options_.sc_program.empty()) {
        try {
            options_.sc_program = system_program("sc");
        } catch (const std::exception&) {
            // Printed plans off Windows name the usual place.
            options_.sc_program = "C:\\Windows\\System32\\sc.exe";
        }
    }
    if (!options_.on_windows) options_.on_windows = [] { return win32::available(); };
    if (!options_.place_updater) options_.place_updater = copy_updater;
    if (!options_.start_detached) options_.start_detached = os_windows::start_detached;
    if (options_.running_version.empty()) options_.running_version = constants::AGENT_VERSION;
}

std::string WindowsUpdater::installer_path(const std::string& state_dir,
                                           const std::string& version) const {
    // The version becomes part of a file name, so it is checked before any path is built. An empty
    // result means there is no usable path, and callers must test for it before comparing, because
    // an empty recorded path would equal it.
    if (!update::request_version_ok(version) || state_dir.empty()) return {};
    // For an accepted version V the result is <state_dir>/updates/installers/<SETUP_PREFIX>V.exe.
    // Equal inputs give an identical string, which the exact comparisons in the plan, rollback and
    // discard methods depend on.
    return (fs::path(state_dir) / "updates" / "installers" /
            (std::string(SETUP_PREFIX) + version + ".exe"))
        .string();
}

std::string WindowsUpdater::updater_copy_path(const std::string& state_dir) const {
    return (fs::path(state_dir) / "updates" / "updater" / UPDATER_PROGRAM).string();
}

std::optional<std::string> WindowsUpdater::retained_installer(const std::string& state_dir,
                                                              const std::string& running_version) {
    // This only works out where the setup program would be kept and does not look at the disk;
    // rollback_plan and roll_back do their own existence checks.
    const std::string path = installer_path(state_dir, running_version);
    return path.empty() ? std::nullopt : std::optional<std::string>(path);
}

bool WindowsUpdater::available() {
    return options_.on_windows();
}

Json WindowsUpdater::describe() {
    const bool usable = available();
    return {{"available", usable},
            {"reason",
             usable ? Json(nullptr) : Json("This build's Windows updater runs only on Windows.")},
            {"install_root", options_.install_root},
            {"updater", std::string("a copy of ") + UPDATER_PROGRAM +
                            " in the state folder, started as a detached process"},
            {"artifact_kind", "setup program (.exe)"},
            {"service", SERVICE_NAME},
            {"rollback", "the previous version's setup program, kept in the state folder"}};
}

Json WindowsUpdater::start_updater(const std::string& state_dir,
                                   const std::vector<std::string>& arguments) {
    // The user is told only that the updater could not start; why belongs in
    // the log, where an administrator can find it.
    try {
        const std::string copy = updater_copy_path(state_dir);
        // The copy must be in place before the start, since it is the program that argv names.
        // Running it from the state folder keeps the updater's own file in the install folder from
        // being in use while setup replaces it.
        options_.place_updater((fs::path(options_.install_root) / UPDATER_PROGRAM).string(), copy);
        std::vector<std::string> argv{copy};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const unsigned long pid = options_.start_detached(argv);
        updater_backend_logger()->info("started the updater (process {})", pid);
        // Success and failure return the same two keys, so callers such as roll_back can read
        // `started` and `detail` without testing which case they have.
        return {{"started", true}, {"detail", nullptr}};
    } catch (const std::exception& error) {
        updater_backend_logger()->warn("could not start the updater: {}", error.what());
        return {{"started", false}, {"detail", error.what()}};
    }
}

platform_dispatch::UpdaterBackend::Installer WindowsUpdater::installer() {
    // The caller may drop this backend before it installs: the installer
    // holds a backend of its own rather than a pointer to this one.
    auto self = std::make_shared<WindowsUpdater>(options_);
    // Capturing `self` by value keeps the backend alive as long as the returned function exists.
    // The inner callback captures by reference and so may be used only during the call that
    // created it.
    return [self](const Json& staged) -> Json {
        return updater_handoff::hand_off_install(
            staged, self->available(), "This build's Windows updater runs only on Windows.",
            update::request_version_ok, [&](const updater_handoff::StagedInstall& install) {
                return self->start_updater(
                    install.state_dir,
                    {"--manifest", install.manifest_path, "--from-version",
                     self->options_.running_version, "--state-dir", install.state_dir});
            });
    };
}

namespace {

Json stop_steps(const std::string& sc, double timeout, const char* why) {
    // Two steps are needed because accepting a stop is not the same as having stopped. The first
    // also accepts the code for a service that is not active, so a plan does not fail on a service
    // that is already down.
    return Json::array(
        {{{"name", "stop-service"},
          {"why", why},
          {"argv", {sc, "stop", SERVICE_NAME}},
          // Not running is as good as stopped.
          {"ok_returncodes", {0, ERROR_SERVICE_NOT_ACTIVE_CODE}}},
         {{"name", "await-stopped"},
          {"why", "sc returns once the stop is accepted; the files stay open until it is done"},
          {"action", "await-status"},
          {"status", STATE_STOPPED},
          {"timeout", timeout}}});
}

// Start the service and wait until the version installed proves it started:
// only the new service itself can (the setup program may have started it
// already, so "already running" counts).
Json start_steps(const std::string& sc, const std::string& beacon, const std::string& version,
                 std::optional<double> now, double timeout) {
    // Without `now`, `after` becomes 0.0 and not null, so the step carries a number in either
    // case. `version` is the version this plan puts in place, which for a rollback is the old one.
    return Json::array({{{"name", "start-service"},
                         {"why", "start the version just put in place"},
                         {"argv", {sc, "start", SERVICE_NAME}},
                         {"ok_returncodes", {0, ERROR_SERVICE_ALREADY_RUNNING_CODE}}},
                        {{"name", "await-start"},
                         {"why", "only the service itself can prove it started"},
                         {"action", "await-beacon"},
                         {"path", beacon},
                         {"version", version},
                         {"after", now.value_or(0.0)},
                         {"timeout", timeout}}});
}

}  // namespace

Json WindowsUpdater::plan(const Json& staged, const std::string& running_version,
                          const std::string& state_dir, const PathExists&,
                          std::optional<double> now,
                          const std::optional<std::string>& previous_installer) {
    const std::string version = text_of(staged, "version");
    const std::string artifact = text_of(staged, "path");
    // The new installer's path comes from the staged version, not from the artifact's own
    // location, so the kept file can be found later from the version alone.
    const std::string setup = installer_path(state_dir, version);
    if (setup.empty() || artifact.empty())
        throw std::invalid_argument("the staged update names no usable version or artifact");
    // Only the setup program this backend kept for the running version is
    // ever run to go back; a path from anywhere else is not trusted.
    Json previous = nullptr;
    if (previous_installer) {
        // The comparison is on the exact string: another spelling of the same location is refused
        // too. Without a previous installer the check is skipped and previous_path stays null.
        if (*previous_installer != installer_path(state_dir, running_version))
            throw std::invalid_argument("the previous setup program is not one this updater kept");
        previous = *previous_installer;
    }
    // The finished list runs keep-installer, stop-service, await-stopped, run-setup,
    // start-service, await-start. The copy stands before the first disruptive step, so it is made
    // while the old service is still up.
    Json steps = Json::array();
    steps.push_back(
        {{"name", "keep-installer"},
         {"why", "kept: it returns the device to this version if the next update fails"},
         {"action", "copy-file"},
         {"src", artifact},
         {"dst", setup}});
    // The helper returns an array, so its steps are added one at a time; pushing the array itself
    // would nest a list inside the list.
    for (auto& step : stop_steps(options_.sc_program, options_.stop_timeout,
                                 "a running program's files cannot be replaced"))
        steps.push_back(step);
    // Setup is run from the kept copy and not from the staged artifact, so keep-installer must
    // have finished before this step.
    std::vector<std::string> run_setup{setup};
    run_setup.insert(run_setup.end(), options_.setup_arguments.begin(),
                     options_.setup_arguments.end());
    steps.push_back({{"name", "run-setup"}, {"why", "install"}, {"argv", run_setup}});
    for (auto& step : start_steps(options_.sc_program, beacon_path(state_dir), version, now,
                                  options_.beacon_timeout))
        steps.push_back(step);
    // `disruptive_from` names a step and has to match the name used in stop_steps; renaming one
    // means renaming the other.
    return {{"steps", steps},
            {"previous_path", previous},
            {"install_root", options_.install_root},
            {"disruptive_from", "stop-service"}};
}

Json WindowsUpdater::rollback_plan(const Json& marker, const std::string& state_dir,
                                   const PathExists& exists, std::optional<double> now) {
    const std::string version = text_of(marker, "version");
    const std::string old_version = text_of(marker, "previous_version");
    const std::string previous = text_of(marker, "previous_path");
    const std::string kept = installer_path(state_dir, old_version);
    // `version` is the update being undone and previous_version the one to return to. With 2.0
    // over 1.9, previous_path must be exactly the path derived for 1.9. The test for an empty
    // `kept` is needed because an empty previous_path would otherwise match it.
    if (!update::request_version_ok(version) || kept.empty() || previous != kept)
        return {{"possible", false}, {"reason", NO_EARLIER_VERSION}, {"steps", Json::array()}};
    // An empty `exists` function skips this check, so a plan can be built without looking at the
    // disk.
    if (exists && !exists(previous))
        return {{"possible", false},
                {"reason", "no earlier version: its setup program is gone from " + previous},
                {"steps", Json::array()}};
    // There is no copy step here, since the old setup program is already in its kept place. The
    // plan has five steps: stop, wait, setup, start, wait.
    Json steps = stop_steps(options_.sc_program, options_.stop_timeout, "stop what is running");
    std::vector<std::string> run_setup{previous};
    run_setup.insert(run_setup.end(), options_.setup_arguments.begin(),
                     options_.setup_arguments.end());
    steps.push_back({{"name", "run-previous-setup"},
                     {"why", "put the kept version back"},
                     {"argv", run_setup}});
    // The wait is for the old version's beacon, as that is the version the setup program has just
    // put back.
    for (auto& step : start_steps(options_.sc_program, beacon_path(state_dir), old_version, now,
                                  options_.beacon_timeout))
        steps.push_back(step);
    return {{"steps", steps}, {"possible", true}, {"reason", nullptr}};
}

Json WindowsUpdater::roll_back(const Json& marker, const std::string& state_dir) {
    const std::string old_version = text_of(marker, "previous_version");
    const std::string previous = text_of(marker, "previous_path");
    const std::string kept = installer_path(state_dir, old_version);
    std::error_code ec;
    // The kept file is checked before the platform, so a missing installer is the reason given on
    // every system. With `ec` passed, a file system error counts as no file and does not throw.
    if (kept.empty() || previous != kept || !fs::is_regular_file(previous, ec))
        return {{"handed_off", false},
                {"reason", NO_EARLIER_VERSION},
                {"detail", previous.empty() ? Json(nullptr) : Json(previous)},
                {"steps", Json::array()}};
    if (!available())
        return {{"handed_off", false},
                {"reason", "no updater for this system"},
                {"detail", "not running on Windows"},
                {"steps", Json::array()}};
    // The detached updater is told only the state folder, not the version or the path checked
    // above. The steps it takes are not known here, so `steps` is empty in this result.
    const Json started = start_updater(state_dir, {"--rollback", "--state-dir", state_dir});
    return {{"handed_off", started["started"]},
            {"reason", started["started"].get<bool>() ? Json(nullptr)
                                                      : Json("the updater could not be started")},
            {"detail", started["detail"]},
            {"steps", Json::array()}};
}

Json WindowsUpdater::discard_previous(const Json& marker, const std::string& state_dir) {
    // The confirmed version's own setup program stays: it is the way back
    // from the next update. What goes is the one kept for the version before
    // it, which no rollback can reach any more.
    const std::string version = text_of(marker, "version");
    const std::string old_version = text_of(marker, "previous_version");
    const std::string path = text_of(marker, "previous_path");
    const std::string kept = installer_path(state_dir, old_version);
    // Having nothing recorded is an ordinary outcome with its own reason, and it is tested first
    // so that an empty path never reaches the comparisons below.
    if (path.empty())
        return {
            {"removed", false}, {"path", nullptr}, {"reason", "no earlier setup program was kept"}};
    // Deletion is limited to the one path derived from previous_version. If 2.0 was installed over
    // 2.0, both versions share one setup program, and removing it would take away the way back
    // from the next update, so it stays.
    if (kept.empty() || path != kept || old_version == version ||
        path == installer_path(state_dir, version))
        return {{"removed", false},
                {"path", path},
                {"reason", "not an earlier setup program this updater kept"}};
    std::error_code ec;
    // symlink_status looks at the entry itself and not at what it points to, so a link at this
    // path is reported as not a file and left alone.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
        return {{"removed", false}, {"path", path}, {"reason", "already gone"}};
    if (!fs::is_regular_file(status))
        return {{"removed", false}, {"path", path}, {"reason", "not a file"}};
    fs::remove(path, ec);
    // A failed removal, for example of a file that is still open, comes back as the reason and
    // does not throw; the file then stays where it is.
    if (ec) return {{"removed", false}, {"path", path}, {"reason", ec.message()}};
    updater_backend_logger()->info("removed the setup program of {} kept at {}", old_version, path);
    return {{"removed", true}, {"path", path}, {"reason", nullptr}};
}

std::shared_ptr<platform_dispatch::UpdaterBackend> make_updater_backend() {
    // Built with default options, so the constructor supplies the real platform test, updater copy
    // and process start.
    return std::make_shared<WindowsUpdater>();
}

}  // namespace quillmarsh::os_windows
