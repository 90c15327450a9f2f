// Memory of releases that failed to install on this device.
//
// Each version that failed keeps an entry counting its failures. A permanent
// failure (wrong artifact for the platform, rejected by the installer, rolled
// back after failing its proof) quarantines the version at once; transient ones
// (no disk space, a busy service manager) count one strike each, and the third
// strike quarantines it. A quarantined version is refused before anything is
// downloaded and is never installed unattended. Entries never expire: only
// clear() gives a version another chance.
//
// A record that cannot be used counts as empty. That is deliberate: blocking
// every update over a damaged file would keep security fixes off the device,
// while losing the record costs at most a few repeated strikes.
//
// File: STATE_DIR/updates/quarantine.json, 0600 (see docs/update-records.md).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::update::quarantine {

inline constexpr int FORMAT = 1;
inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::size_t MAX_DETAIL_CHARS = 2000;
inline constexpr const char* DEFAULT_REASON = "That update couldn't be installed on this device.";
inline constexpr const char* REFUSAL_SUFFIX =
    "Quillmarsh won't try that version again. Your current version is still running and you're "
    "still protected.";

std::filesystem::path record_path(const std::filesystem::path& state_dir);

// Every entry keyed by version text; empty when there is no usable record.
std::map<std::string, Json> load(const std::filesystem::path& state_dir);

std::optional<Json> entry(const std::filesystem::path& state_dir, const std::string& version);

bool is_quarantined(const std::filesystem::path& state_dir, const std::string& version);

struct Failure {
    std::optional<std::string> detail = std::nullopt;  // engineer-facing; cut to 2000 characters
    std::optional<std::string> stage = std::nullopt;   // where it failed
    bool permanent = false;                            // a repeat would be pointless
    std::optional<std::string> agent_version =
        std::nullopt;                          // running version; kept from the entry if absent
    std::optional<double> now = std::nullopt;  // epoch seconds; default the wall clock
};

// Records one failure of `version` and returns the entry as written. A write
// failure raises the file error; the previous record stays intact.
Json record_failure(const std::filesystem::path& state_dir, const std::string& version,
                    const std::string& reason, const Failure& failure = {});

// Forgets one version, or every version when none is given; returns what was
// forgotten (sorted). Writes only when something was removed.
std::vector<std::string> clear(const std::filesystem::path& state_dir,
                               const std::optional<std::string>& version = std::nullopt);

// Copies of every entry, sorted by version text. A caller showing one to a user
// shows `reason`, never `detail`.
std::vector<Json> describe(const std::filesystem::path& state_dir);

// "<entry's reason, or the default> Quillmarsh won't try that version again. ..."
std::string refusal_reason(const std::optional<Json>& entry = std::nullopt);

}  // namespace quillmarsh::update::quarantine
