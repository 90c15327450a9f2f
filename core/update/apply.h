// The only road from an offered build to a started updater: refuse what must
// not be installed, download, verify, stage with owner-only permissions, and
// hand the staged files to the platform's updater. Nothing here executes the
// update, so a result never reports an installation.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/applier.h"
#include "utils/json.h"

namespace quillmarsh::update::applier {

inline constexpr const char* NO_SEAM_REASON =
    "The update is downloaded and verified. Installing it needs the Quillmarsh updater, which "
    "isn't part of this build yet.";

struct Download {
    std::string artifact;
    std::string signature;
};
using DownloadFn = std::function<Download(const std::string& version)>;
using Installer = std::function<Json(const Json& staged)>;

struct ApplyOptions {
    bool tunnel_up = false;
    bool force = false;  // install while the tunnel is up; never defaulted to true
    // The seam; nullopt means this machine's updater backend, an empty
    // function means none.
    std::optional<Installer> installer;
    std::optional<std::vector<std::string>> keys;  // default the pinned list
    std::optional<std::string> digest;             // from the unsigned manifest
    std::optional<std::string> platform;           // default this host's token
    // The channel this device asked for: the signed manifest must name it,
    // whatever channel the broker's answer claimed.
    std::optional<std::string> channel;
    std::string signed_manifest;
    std::string manifest_signature;
};

// Writes the staged layout (updates/<version>/ with the artifact, its
// signature and staged.json) and removes every other staged version, so only
// the one pending stays on disk. Returns the staged map.
Json stage_artifact(const std::filesystem::path& state_dir, const std::string& version,
                    const std::string& artifact, const std::string& signature,
                    const Json& metadata);

// Returns {version, staged, applied, path, handoff, state, quarantined,
// reason}; every refusal raises (UpdateRefused, SignatureRefused).
Json apply_update(const std::string& version, const std::string& running_version,
                  const std::filesystem::path& state_dir, const DownloadFn& download,
                  const ApplyOptions& options = {});

// This host's platform token ("linux", "darwin", "win32"), the one the build
// is for: what a signed manifest must name.
std::string this_platform() noexcept;

}  // namespace quillmarsh::update::applier
