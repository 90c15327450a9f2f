// Whole-file writes that a reader sees complete or not at all, and the
// tolerant JSON reader used for every persisted file.
//
// A write stages DEST.tmp in the same directory, flushes it to disk, sets the
// asked mode and renames it over DEST. Writers of one path inside a process are
// serialised; writers in different processes are not (every state file has one
// owning program).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "json.h"

namespace quillmarsh::atomic_io {

inline constexpr int _REPLACE_ATTEMPTS = 5;
inline constexpr double _REPLACE_DELAY_SEC = 0.1;

// Write `data` (bytes; text is written as its UTF-8 bytes) to `dest`. Without a
// mode the file is created 0600 (narrowed further by the umask); with one the
// file ends with exactly that mode. Raises std::system_error on failure, after
// removing the temporary file; the destination is then unchanged.
void atomic_write(const std::filesystem::path& dest, std::string_view data,
                  std::optional<mode_t> mode = std::nullopt);

// The parsed JSON value, or null when the file is missing, unreadable, not
// UTF-8 or not JSON. Never raises, never logs.
Json read_json_or_none(const std::filesystem::path& path) noexcept;

// The file's bytes, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path) noexcept;

}  // namespace quillmarsh::atomic_io
