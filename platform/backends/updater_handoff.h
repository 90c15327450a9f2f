// What every platform's updater backend does the same way when the service
// hands an install over: the checks before anything starts, and the answer
// the seam relays.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "utils/dryrun.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch::updater_handoff {

// A text member of a map; empty when absent or not text.
inline std::string text_of(const Json& map, const char* key) {
    if (!map.is_object()) return {};
    const auto it = map.find(key);
    return it != map.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The start beacon a new build writes: <state>/updates/started.json.
inline std::string beacon_path(const std::string& state_dir) {
    return (std::filesystem::path(state_dir) / "updates" / "started.json").string();
}

struct StagedInstall {
    std::string version;
    std::string manifest_path;
    std::string state_dir;
};

// Starts the updater for a staged install; answers {"started", "detail"}.
using StartUpdater = std::function<Json(const StagedInstall& staged)>;

// The install answer: `unsupported` (with `unavailable_reason`) when the
// backend cannot act on this host, `dry_run` when the host-mutation guard
// forbids changes, `refused` for a staged record that names no usable
// version (the release's fault: not retryable) or an updater that would not
// start (this machine's fault: `host_fault`, no strike), else `handed_off`.
// Nothing is ever installed at hand-off, so `applied` is always false.
inline Json hand_off_install(const Json& staged, bool available,
                             const std::string& unavailable_reason,
                             const std::function<bool(const std::string&)>& version_ok,
                             const StartUpdater& start) {
    Json out = {{"applied", false},  {"state", "unsupported"}, {"reason", nullptr},
                {"retryable", true}, {"plan", nullptr},        {"detail", nullptr}};
    if (!available) {
        out["reason"] = unavailable_reason;
        return out;
    }
    if (!dryrun::may_mutate_host()) {
        out["state"] = "dry_run";
        out["reason"] = "Quillmarsh is not allowed to change this computer right now.";
        return out;
    }
    const StagedInstall install{text_of(staged, "version"), text_of(staged, "manifest_path"),
                                text_of(staged, "state_dir")};
    if (!version_ok(install.version) || install.manifest_path.empty() ||
        install.state_dir.empty()) {
        out["state"] = "refused";
        out["retryable"] = false;
        out["reason"] = "That update couldn't be installed.";
        out["detail"] = "the staged map is incomplete or names an unusable version";
        return out;
    }
    const Json started = start(install);
    if (!started.value("started", false)) {
        out["state"] = "refused";
        out["host_fault"] = true;
        out["reason"] = "Quillmarsh couldn't start its updater.";
        out["detail"] = started.value("detail", Json(nullptr));
        return out;
    }
    out["state"] = "handed_off";
    out["reason"] = "The update is being installed. Quillmarsh will restart in a moment.";
    return out;
}

}  // namespace quillmarsh::platform_dispatch::updater_handoff
