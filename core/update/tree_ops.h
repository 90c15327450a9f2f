// The file moves and copies of the update-plan executor. They differ by
// operating system: POSIX keeps modes, times and symbolic links and never
// writes through a link planted at a destination; Windows keeps what its
// file system has (attributes, times) and replaces files with MoveFileEx.
// Failures raise std::system_error naming the path.
#pragma once

#include <filesystem>

namespace quillmarsh::update::tree_ops {

// Copies a file, a folder tree or a link (kept as a link) to `dst`, which
// must not exist yet.
void copy_any(const std::filesystem::path& src, const std::filesystem::path& dst);

// Renames `src` to `dst`; across file systems, copies whole and then removes
// the source. `dst` must not exist.
void move(const std::filesystem::path& src, const std::filesystem::path& dst);

// Whether `path` names a regular file, following links.
bool is_regular_file(const std::filesystem::path& path);

// Replaces `dst` with a copy of the regular file `src`: written beside it
// and renamed over it, so whatever is at `dst` is replaced, never written
// through.
void replace_with_copy(const std::filesystem::path& src, const std::filesystem::path& dst);

// Removes a folder tree, a file or a link (not what it points to); false
// when nothing was there.
bool remove(const std::filesystem::path& path);

// Renames `src` to `dst` within one file system; false when the two are on
// different ones (move then copies).
bool rename_within(const std::filesystem::path& src, const std::filesystem::path& dst);

}  // namespace quillmarsh::update::tree_ops
