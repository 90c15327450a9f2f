#include "platform/linux/updater_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/linux/systemd_service.h"
#include "update/updater_request.h"
#include "utils/dryrun.h"
#include "utils/json.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::os_linux {
namespace {

log_router::Logger updater_backend_logger() {
    return log_router::get_logger("misc", "platform_dispatch");
}

// Version texts name units and folders; anything outside this set is not a
// version this backend made and is refused rather than quoted.
bool safe_word(const std::string& text) {
    return !text.empty() && text.size() <= 64 && text != "." && text != ".." &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+';
           });
}

std::string beacon_path(const std::string& state_dir) {
    return (fs::path(state_dir) / "updates" / "started.json").string();
}

}  // namespace

LinuxUpdater::LinuxUpdater(LinuxUpdaterOptions options) : options_(std::move(options)) {
    if (options_.stop_command.empty()) options_.stop_command = systemctl_command("stop");
    if (options_.start_command.empty()) options_.start_command = systemctl_command("start");
    if (!options_.systemd_booted)
        options_.systemd_booted = [] {
            std::error_code ec;
            return fs::is_directory(SYSTEMD_RUNTIME_MARK, ec);
        };
    if (!options_.run_unit)
        // The packaged unit fixes the command line; only the instance word
        // comes from here, so the argv (what that unit runs) is not sent.
        options_.run_unit = [](const std::string& unit, const std::vector<std::string>&) {
            const auto program = os_posix::find_program("systemctl");
            if (!program) throw std::runtime_error("systemctl is not installed");
            os_posix::CommandOptions run;
            run.timeout = std::chrono::seconds(30);
            return os_posix::run_command({*program, "start", "--", unit}, run);
        };
}

std::string LinuxUpdater::previous_path(const std::string& version) const {
    return options_.install_root + PREVIOUS_INFIX + version;
}

bool LinuxUpdater::available() {
    return options_.systemd_booted();
}

Json LinuxUpdater::describe() {
    return {{"available", available()},
            {"reason", available() ? Json(nullptr)
                                   : Json("This system doesn't run systemd, so Quillmarsh can't "
                                          "install updates on it by itself.")},
            {"install_root", options_.install_root},
            {"updater", options_.updater},
            {"artifact_kind", "tar"},
            {"service", UNIT_NAME},
            {"rollback", "kept previous tree beside the install root"}};
}

Json LinuxUpdater::start_updater(const update::UpdaterRequest& request) {
    const auto word = update::request_word(request);
    const auto unit = update::request_unit(request);
    if (!word || !unit) return {{"started", false}, {"detail", "not a request the updater takes"}};
    return start_updater(*unit, {options_.updater, "--request", *word});
}

Json LinuxUpdater::start_updater(const std::string& unit, const std::vector<std::string>& argv) {
    // The user is told only that the updater could not start; why belongs
    // in the log, where an administrator can find it.
    try {
        const os_posix::CommandResult result = options_.run_unit(unit, argv);
        if (result.ok()) return {{"started", true}, {"detail", nullptr}};
        const std::string detail = fmt::format("systemctl start exited {}: {}", result.exit_code,
                                               result.err.substr(0, 400));
        updater_backend_logger()->warn("could not start {}: {}", unit, detail);
        return {{"started", false}, {"detail", detail}};
    } catch (const std::exception& error) {
        updater_backend_logger()->warn("could not start {}: {}", unit, error.what());
        return {{"started", false}, {"detail", error.what()}};
    }
}

platform_dispatch::UpdaterBackend::Installer LinuxUpdater::installer() {
    // The caller may drop this backend before it installs: the installer
    // holds a backend of its own rather than a pointer to this one.
    auto self = std::make_shared<LinuxUpdater>(options_);
    return [self](const Json& staged) -> Json {
        Json out = {{"applied", false},  {"state", "unsupported"}, {"reason", nullptr},
                    {"retryable", true}, {"plan", nullptr},        {"detail", nullptr}};
        if (!self->available()) {
            out["reason"] =
                "This system doesn't run systemd, so Quillmarsh can't install updates on it by "
                "itself.";
            return out;
        }
        if (!dryrun::may_mutate_host()) {
            out["state"] = "dry_run";
            out["reason"] = "Quillmarsh is not allowed to change this computer right now.";
            return out;
        }
        const std::string version = text_of(staged, "version");
        const std::string manifest = text_of(staged, "manifest_path");
        const std::string state_dir = text_of(staged, "state_dir");
        if (!safe_word(version) || !update::request_version_ok(version) || manifest.empty() ||
            state_dir.empty()) {
            out["state"] = "refused";
            out["retryable"] = false;
            out["reason"] = "That update couldn't be installed.";
            out["detail"] = "the staged map is incomplete or names an unusable version";
            return out;
        }
        // The updater finds what was staged for this version in its own state
        // folder, and what it replaces in the staged record.
        const Json started =
            self->start_updater(update::UpdaterRequest{update::REQUEST_INSTALL, version});
        if (!started["started"].get<bool>()) {
            // This machine's fault, not the release's: no strike.
            out["state"] = "refused";
            out["host_fault"] = true;
            out["reason"] = "Quillmarsh couldn't start its updater.";
            out["detail"] = started["detail"];
            return out;
        }
        out["state"] = "handed_off";
        out["reason"] = "The update is being installed. Quillmarsh will restart in a moment.";
        return out;
    };
}

Json LinuxUpdater::plan(const Json& staged, const std::string& running_version,
                        const std::string& state_dir, const PathExists&, std::optional<double> now,
                        const std::optional<std::string>&) {
    const std::string version = text_of(staged, "version");
    const std::string artifact = text_of(staged, "path");
    if (!safe_word(version) || !safe_word(running_version) || artifact.empty())
        throw std::invalid_argument("the staged update names no usable version or artifact");
    const std::string root = options_.install_root;
    const std::string unpacked = root + ".new-" + version;
    const std::string previous = previous_path(running_version);
    const std::string beacon = beacon_path(state_dir);
    Json steps = Json::array();
    steps.push_back({{"name", "clear-unpacked"},
                     {"why", "a half-unpacked tree from an interrupted attempt"},
                     {"action", "remove-tree"},
                     {"path", unpacked}});
    steps.push_back({{"name", "unpack"},
                     {"why", "make the new version ready beside the running one"},
                     {"action", "extract-tar"},
                     {"src", artifact},
                     {"dst", unpacked}});
    steps.push_back({{"name", "stop-service"},
                     {"why", "the files of a running service are not replaced"},
                     {"argv", options_.stop_command}});
    steps.push_back({{"name", "keep-previous"},
                     {"why", "kept until the new version is confirmed"},
                     {"action", "move"},
                     {"src", root},
                     {"dst", previous}});
    steps.push_back({{"name", "place-new"},
                     {"why", "install"},
                     {"action", "move"},
                     {"src", unpacked},
                     {"dst", root}});
    steps.push_back({{"name", "start-service"},
                     {"why", "start the new version"},
                     {"argv", options_.start_command}});
    steps.push_back({{"name", "await-start"},
                     {"why", "only the new service itself can prove it started"},
                     {"action", "await-beacon"},
                     {"path", beacon},
                     {"version", version},
                     {"after", now.value_or(0.0)},
                     {"timeout", options_.beacon_timeout}});
    return {{"steps", steps},
            {"previous_path", previous},
            {"install_root", root},
            {"disruptive_from", "stop-service"}};
}

Json LinuxUpdater::rollback_plan(const Json& marker, const std::string& state_dir,
                                 const PathExists& exists, std::optional<double> now) {
    const std::string version = text_of(marker, "version");
    const std::string old_version = text_of(marker, "previous_version");
    const std::string previous = text_of(marker, "previous_path");
    if (!safe_word(version) || !safe_word(old_version) || previous != previous_path(old_version))
        return {{"possible", false},
                {"reason", "no earlier version was kept by this updater"},
                {"steps", Json::array()}};
    if (exists && !exists(previous))
        return {{"possible", false},
                {"reason", fmt::format("no earlier version at {}", previous)},
                {"steps", Json::array()}};
    const std::string root = options_.install_root;
    const std::string failed = root + ".failed-" + version;
    Json steps = Json::array();
    steps.push_back({{"name", "stop-service"},
                     {"why", "stop what is running"},
                     {"argv", options_.stop_command},
                     {"ok_returncodes", {0, 5}}});
    steps.push_back({{"name", "clear-failed"},
                     {"why", "an earlier failed tree of the same version"},
                     {"action", "remove-tree"},
                     {"path", failed}});
    steps.push_back({{"name", "set-aside-failed"},
                     {"why", "keep the failed build for support"},
                     {"action", "move"},
                     {"optional", true},
                     {"src", root},
                     {"dst", failed}});
    steps.push_back({{"name", "restore-previous"},
                     {"why", "put the kept version back"},
                     {"action", "move"},
                     {"src", previous},
                     {"dst", root}});
    steps.push_back({{"name", "start-service"},
                     {"why", "start the previous version"},
                     {"argv", options_.start_command}});
    steps.push_back({{"name", "await-start"},
                     {"why", "the restored version must prove it started"},
                     {"action", "await-beacon"},
                     {"path", beacon_path(state_dir)},
                     {"version", old_version},
                     {"after", now.value_or(0.0)},
                     {"timeout", options_.beacon_timeout}});
    return {{"steps", steps}, {"possible", true}, {"reason", nullptr}};
}

Json LinuxUpdater::roll_back(const Json& marker, const std::string&) {
    const std::string old_version = text_of(marker, "previous_version");
    const std::string previous = text_of(marker, "previous_path");
    std::error_code ec;
    if (!safe_word(old_version) || previous != previous_path(old_version) ||
        !fs::is_directory(previous, ec))
        return {{"handed_off", false},
                {"reason", "no earlier version on this device"},
                {"detail", previous.empty() ? Json(nullptr) : Json(previous)},
                {"steps", Json::array()}};
    if (!available())
        return {{"handed_off", false},
                {"reason", "no updater for this system"},
                {"detail", "systemd is not the init system"},
                {"steps", Json::array()}};
    const Json started = start_updater(update::UpdaterRequest{update::REQUEST_ROLLBACK, ""});
    return {{"handed_off", started["started"]},
            {"reason", started["started"].get<bool>() ? Json(nullptr)
                                                      : Json("the updater could not be started")},
            {"detail", started["detail"]},
            {"steps", Json::array()}};
}

Json LinuxUpdater::discard_previous(const Json& marker, const std::string&) {
    const std::string version = text_of(marker, "previous_version");
    // Without a path (a request carries only the version): the one tree this
    // backend keeps for that version.
    std::string path = text_of(marker, "previous_path");
    if (path.empty() && safe_word(version)) path = previous_path(version);
    // Only the one tree this backend made for that version, and nothing a
    // marker could point elsewhere.
    if (!safe_word(version) || path != previous_path(version))
        return {{"removed", false},
                {"path", path.empty() ? Json(nullptr) : Json(path)},
                {"reason", "not a previous version this updater kept"}};
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
        return {{"removed", false}, {"path", path}, {"reason", "already gone"}};
    if (!fs::is_directory(status))
        return {{"removed", false}, {"path", path}, {"reason", "not a folder"}};
    // The service's sandbox sees the program folders read-only, so the
    // service hands the removal to the updater, which runs outside it. The
    // updater itself gets here with the folder writable and removes it.
    const std::string parent = fs::path(path).parent_path().string();
    if (::access(parent.c_str(), W_OK) != 0 && errno == EROFS) {
        if (!available())
            return {{"removed", false}, {"path", path}, {"reason", "read-only, and no systemd"}};
        const Json started =
            start_updater(update::UpdaterRequest{update::REQUEST_DISCARD, version});
        return {{"removed", false},
                {"handed_off", started["started"]},
                {"path", path},
                {"reason", started["started"].get<bool>()
                               ? Json("handed to the updater, which runs outside the sandbox")
                               : started["detail"]}};
    }
    fs::remove_all(path, ec);
    if (ec) return {{"removed", false}, {"path", path}, {"reason", ec.message()}};
    updater_backend_logger()->info("removed the previous version kept at {}", path);
    return {{"removed", true}, {"path", path}, {"reason", nullptr}};
}

std::shared_ptr<platform_dispatch::UpdaterBackend> make_updater_backend() {
    return std::make_shared<LinuxUpdater>();
}

}  // namespace quillmarsh::os_linux
