// quillmarsh-agent-updater: installs a staged, verified update outside the
// service's supervision, or undoes one that never proved itself.
//
// Whatever goes wrong, the device ends either running a working agent or
// carrying a recorded, clearly reported failure. Hence the order: re-verify
// the staged files before touching anything, write the pending-update marker
// before the first step of the plan, require the new build's start beacon,
// restore the previous version when it is missing (and require its beacon in
// turn), and give a rollback that itself failed an exit code of its own.
//
// Outcome records (run_update, run_rollback): outcome (installed,
// not_installed, rolled_back, stranded or refused), exit_code, version (null
// for a refusal), reason (the sentence printed last) and detail.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::updater {

inline constexpr const char* PROGRAM_NAME = "quillmarsh-agent-updater";

inline constexpr int EXIT_OK = 0;           // installed and started, or a plan was printed
inline constexpr int EXIT_ROLLED_BACK = 1;  // failed after disturbing; the previous version runs
inline constexpr int EXIT_STRANDED = 2;     // failed, and the previous version could not return
inline constexpr int EXIT_REFUSED = 3;      // nothing changed

inline constexpr const char* INSTALLED = "installed";
inline constexpr const char* NOT_INSTALLED = "not_installed";
inline constexpr const char* ROLLED_BACK = "rolled_back";
inline constexpr const char* STRANDED = "stranded";
inline constexpr const char* REFUSED = "refused";

inline constexpr const char* NO_BACKEND_REASON =
    "This build has no updater for the system it is running on.";
inline constexpr const char* ROLLBACK_FAILED_REASON =
    "Quillmarsh couldn't finish an update or undo it. Contact whoever looks after your network.";

// Reads a staged record (staged.json) into the staged map: version, path,
// signature_path, manifest_path, previous_version, state_dir, size_bytes,
// signed_manifest, manifest_signature, channel. Refuses with
// std::invalid_argument; the message is meant to follow "refusing: ".
Json load_staged(const std::filesystem::path& manifest_path);

// Re-checks the staged files as they are on disk now, artifact first, then the
// signed manifest (against this host's platform token, never the record's).
// Returns the key id of the release key that verified the artifact; refuses
// with applier::SignatureRefused.
std::string verify_staged(const Json& staged);

// This host's platform token, as the agent reports it to the broker and as a
// signed release manifest names it ("linux", "darwin", "win32"); "unknown",
// which no manifest matches, when the host cannot be read.
std::string current_platform() noexcept;

// What this run of the updater has done to the host so far, so that an
// unexpected failure is reported as what it is: a device this run disturbed
// is stranded, one it never touched was refused.
struct RunState {
    bool marker_written = false;  // this run wrote the pending-update marker
    bool disturbed = false;       // this run started executing a plan
};
RunState& run_state() noexcept;

// Checks that nobody but root (or the user this updater runs as) can change the
// staged record, artifact or signature, or the folders that hold them, and
// that none of them is a link. Refuses with std::invalid_argument.
void check_staged_ownership(const Json& staged);

// Copies the staged artifact and signature into a fresh folder only this
// process's user can enter, under the state directory's updates folder, and
// returns the staged map pointing at the copies (with `copy_dir` added). What
// is verified afterwards is then exactly what is installed.
Json take_private_copy(const Json& staged, const std::filesystem::path& state_dir);

// Installs through the platform updater backend's plan. Never raises for a
// failed step: every expected failure is an outcome.
Json run_update(const Json& staged, const std::filesystem::path& state_dir,
                const std::string& from_version);

// The deferred rollback of a pending update that never checked in.
Json run_rollback(const std::filesystem::path& state_dir);

// The program: parses `args` (without the program name), writes its own output
// to `out` and its log lines to `err`, and returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace quillmarsh::updater
