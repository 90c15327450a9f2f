// The two files that carry proof between the updater program and the service,
// and the decision both read.
//
// pending.json (the pending-update marker) is written by the updater before it
// changes anything and counted by the service at every start; started.json (the
// start beacon) is written only by the new service process from its own start
// path, so "the service manager says it runs" never counts as proof. The first
// broker contact of the new build commits the update; five starts without one
// roll it back. Time alone never rolls back: a device may be offline for long.
//
// Files in STATE_DIR/updates, 0600, replaced whole and never locked (see
// docs/update-records.md).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::update::rollback {

inline constexpr int FORMAT = 1;
inline constexpr int CONFIRM_WINDOW_SECONDS = 86400;
inline constexpr int START_PROOF_SECONDS = 90;
inline constexpr int MAX_STARTS_WITHOUT_CONFIRM = 5;

inline constexpr const char* NONE = "none";
inline constexpr const char* WAIT = "wait";
inline constexpr const char* COMMIT = "commit";
inline constexpr const char* WARN = "warn";
inline constexpr const char* ROLL_BACK = "roll_back";
inline constexpr const char* DISCARD = "discard";

std::filesystem::path marker_path(const std::filesystem::path& state_dir);
std::filesystem::path beacon_path(const std::filesystem::path& state_dir);

// Writes the start beacon for `version` (pid defaults to this process, time to
// the wall clock) and returns it; on a write failure logs a warning and returns
// nullopt, and the service starts regardless.
std::optional<Json> write_beacon(const std::filesystem::path& state_dir, const std::string& version,
                                 std::optional<pid_t> pid = std::nullopt,
                                 std::optional<double> now = std::nullopt);

// The beacon, or nullopt when absent, unreadable or not an object.
std::optional<Json> read_beacon(const std::filesystem::path& path);

struct BeginOptions {
    std::optional<std::string> previous_path =
        std::nullopt;  // where the platform keeps the old version
    std::optional<std::string> install_root =
        std::nullopt;                          // the tree being replaced, for diagnostics
    std::optional<double> now = std::nullopt;  // epoch seconds; default the wall clock
    double window = CONFIRM_WINDOW_SECONDS;
};

// Writes a fresh marker (starts 0, not confirmed) and returns it. Raises the
// file error when it cannot be written.
Json begin(const std::filesystem::path& state_dir, const std::string& version,
           const std::string& previous_version, const BeginOptions& options = {});

// The marker, or nullopt when there is none or it cannot be used.
std::optional<Json> pending(const std::filesystem::path& state_dir);

// Counts one service start against an existing marker and returns it; nullopt
// (and no file) when there is no marker. Raises the file error on a failed write.
std::optional<Json> note_start(const std::filesystem::path& state_dir,
                               std::optional<double> now = std::nullopt);

// The pure decision: none, roll_back, discard, commit, roll_back (start count),
// warn (deadline passed) or wait, first rule that applies.
std::string decide(const std::optional<Json>& marker, std::string_view running_version, double now,
                   bool broker_ok = false);

// Commits the update when the running build is the marker's version: removes
// the marker and returns version, previous_version and discard (the kept path
// the caller may now let go of). Otherwise nullopt, nothing changed.
std::optional<Json> confirm(const std::filesystem::path& state_dir,
                            std::string_view running_version,
                            std::optional<double> now = std::nullopt);

// Removes the marker; true when one was there and is gone.
bool clear(const std::filesystem::path& state_dir);

// pending, version, previous_version, starts, confirmed, decision and reason
// (the sentence for wait and warn, else null). The running version defaults to
// this build's.
Json describe(const std::filesystem::path& state_dir,
              std::optional<std::string> running_version = std::nullopt,
              std::optional<double> now = std::nullopt, bool broker_ok = false);

}  // namespace quillmarsh::update::rollback
