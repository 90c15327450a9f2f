/*
 * Does the same tree operations with std::filesystem and the Win32 file calls, whose errors become
 * std::system_error. copy_any recurses through folders and leaves file contents to CopyFileW,
 * while replace_with_copy fills a temporary and then swaps it in with MoveFileExW.
 */
#include "update/tree_ops.h"

#include <windows.h>

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace quillmarsh::update::tree_ops {
namespace {

[[noreturn]] void raise_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Looks at the path itself, so a dangling link counts as present.
bool exists_here(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

void copy_any(const fs::path& src, const fs::path& dst) {
    // Checked at every level of the recursion, because create_directory accepts an existing folder
    // without an error.
    if (exists_here(dst))
        throw std::system_error(std::make_error_code(std::errc::file_exists),
                                "copy to " + dst.string());
    const fs::file_status st = fs::symlink_status(src);
    if (fs::is_symlink(st)) {
        fs::copy_symlink(src, dst);
    } else if (fs::is_directory(st)) {
        fs::create_directory(dst);
        for (const auto& item : fs::directory_iterator(src))
            copy_any(item.path(), dst / item.path().filename());
    } else if (fs::is_regular_file(st)) {
        // Fails when something appeared at dst meanwhile: nothing is
        // written through.
        if (!CopyFileW(src.c_str(), dst.c_str(), TRUE)) raise_last_error("copy " + src.string());
    } else {
        throw std::system_error(std::make_error_code(std::errc::not_supported),
                                "cannot copy the special file " + src.string());
    }
}

bool rename_within(const fs::path& src, const fs::path& dst) {
    // Without MOVEFILE_REPLACE_EXISTING an existing dst is an error; with
    // MOVEFILE_COPY_ALLOWED a file moves across volumes. A folder cannot.
    if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH))
        return true;
    // Only this error becomes false and lets move copy instead. An existing dst is raised, so no
    // copy is tried over it.
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) raise_last_error("move " + src.string());
    return false;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool is_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

void replace_with_copy(const fs::path& src, const fs::path& dst) {
    fs::path temporary = dst;
    temporary += fmt::format(".qm-copy-{}", GetCurrentProcessId());
    std::error_code ec;
    // CopyFileW is told to fail on an existing file, so a leftover with this process id has to be
    // removed first.
    fs::remove(temporary, ec);
    try {
        if (!CopyFileW(src.c_str(), temporary.c_str(), TRUE))
            raise_last_error("copy " + src.string());
        if (!MoveFileExW(temporary.c_str(), dst.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            raise_last_error("rename " + dst.string());
    } catch (...) {
        // Errors go into ec so that a failed cleanup does not replace the exception being
        // rethrown.
        fs::remove(temporary, ec);
        throw;
    }
}

bool remove(const fs::path& path) {
    // Throws on errors other than absence, so false means that nothing was there.
    const fs::file_status st = fs::symlink_status(path);
    if (!fs::exists(st)) return false;
    // A link to a folder is removed as the link; remove_all does not follow.
    fs::remove_all(path);
    return true;
}

}  // namespace quillmarsh::update::tree_ops
