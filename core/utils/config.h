// Runtime configuration and the machine-wide configuration and state folders.
//
// Effective configuration = DEFAULTS, then base.json (shipped), then
// base.local.json (written by the agent), then QUILLMARSH_AGENT_BROKER_URL.
// Both files are filtered to the keys DEFAULTS declares. Loading never fails:
// a missing or damaged file leaves the defaults and a log line.
#pragma once

#include <filesystem>
#include <string>

#include "json.h"

namespace quillmarsh::config {

inline constexpr const char* CONFIG_DIR_ENV = "QUILLMARSH_AGENT_CONFIG_DIR";
inline constexpr const char* STATE_DIR_ENV = "QUILLMARSH_AGENT_STATE_DIR";
inline constexpr const char* BROKER_URL_ENV = "QUILLMARSH_AGENT_BROKER_URL";
inline constexpr const char* BASE_FILE = "base.json";
inline constexpr const char* LOCAL_FILE = "base.local.json";
inline constexpr int BACKUP_RING_SIZE = 5;

// Every configuration key with its default; a fresh copy on each call.
Json DEFAULTS();

std::filesystem::path config_dir();
#ifdef _WIN32
// The machine's shared data folder, as the shell knows it rather than as an
// environment variable says: a service's environment is not the console's
// (Wine gives services another folder), and the agent's folders must be the
// same whoever asks.
std::filesystem::path program_data();
#endif
std::filesystem::path state_dir();

// The effective configuration; always holds every key of DEFAULTS.
Json load();

// Merge `values` into base.local.json (0644), rotating the backup ring first
// when the current file parsed. Unknown keys are refused with
// std::invalid_argument("unknown config keys: a, b") before anything is written.
void save_local(const Json& values);

// Restore base.local.json from the newest backup that parses to an object and
// return it; null when none does.
Json recover_local();

// The on-disk form: two-space indent, sorted keys, ASCII with \u escapes, no
// final newline.
std::string dump_file_format(const Json& object);

// A backup slot's path: base.local.json.bak-N.
std::filesystem::path backup_path(int slot);

}  // namespace quillmarsh::config
