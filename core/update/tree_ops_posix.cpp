/*
 * Copies, renames and removes files and trees with direct POSIX calls. copy_any walks a tree and
 * hands each regular file to copy_regular, which replace_with_copy also uses to fill its
 * temporary. The stat result is read before copying and passed down, so the mode and times applied
 * last are the source's. rename_within returning false is the signal on which move falls back to
 * copy_any.
 */
#include "update/tree_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace quillmarsh::update::tree_ops {
namespace {

// Reads errno only here, so cleanup between the failing call and this one has to save and restore
// it.
[[noreturn]] void raise_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void set_times(const fs::path& path, const struct stat& st, bool follow) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// A regular file's bytes, mode and times (what a careful cp -p keeps; the
// owner is left to whoever runs us). `dst` must not exist yet: a link or file
// planted there is never written through.
void copy_regular(const fs::path& src, const fs::path& dst, const struct stat& st) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) raise_errno("open " + src.string());
    // O_EXCL fails on anything already at dst, even a dangling link. Mode 0600 keeps the contents
    // private until fchmod sets the final mode.
    const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        const int saved = errno;
        ::close(in);
        errno = saved;
        raise_errno("open " + dst.string());
    }
    std::vector<char> buffer(1 << 20);
    try {
        while (true) {
            const ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                raise_errno("read " + src.string());
            }
            if (n == 0) break;
            // write may take fewer bytes than offered: with n = 1000 and 600 taken, the next round
            // offers 400 from offset 600.
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    raise_errno("write " + dst.string());
                }
                done += w;
            }
        }
        // The mask drops the file type bits, so 0100755 becomes 0755. Times follow the last write,
        // which would otherwise move them.
        if (::fchmod(out, st.st_mode & 07777) != 0) raise_errno("chmod " + dst.string());
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    } catch (...) {
        ::close(in);
        ::close(out);
        throw;
    }
    ::close(in);
    // close can report a delayed write error, so it counts as a failed copy. It stands outside the
    // try so that the handler cannot close the descriptor twice.
    if (::close(out) != 0) raise_errno("close " + dst.string());
}

}  // namespace

// Keeps symbolic links as links, and modes and times.
void copy_any(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) raise_errno("stat " + src.string());
    if (S_ISLNK(st.st_mode)) {
        const fs::path target = fs::read_symlink(src);
        fs::create_symlink(target, dst);
        set_times(dst, st, false);
    } else if (S_ISDIR(st.st_mode)) {
        // 0700 lets this process fill the folder even when the source mode, say 0555, forbids
        // writing.
        if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST)
            raise_errno("mkdir " + dst.string());
        for (const auto& item : fs::directory_iterator(src))
            copy_any(item.path(), dst / item.path().filename());
        // Mode and times last: children written above would change them.
        ::chmod(dst.c_str(), st.st_mode & 07777);
        set_times(dst, st, true);
    } else if (S_ISREG(st.st_mode)) {
        copy_regular(src, dst, st);
    } else {
        throw std::system_error(ENOTSUP, std::generic_category(),
                                "cannot copy the special file " + src.string());
    }
}

bool rename_within(const fs::path& src, const fs::path& dst) {
    if (::rename(src.c_str(), dst.c_str()) == 0) return true;
    if (errno != EXDEV) raise_errno("move " + src.string());
    return false;
}

bool is_regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void replace_with_copy(const fs::path& src, const fs::path& dst) {
    // stat follows links, so a link at src yields a copy of its target.
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) raise_errno("stat " + src.string());
    fs::path temporary = dst;
    // Appends to the file name, so app.bin with pid 4321 gives app.bin.qm-copy-4321 in the same
    // folder, where rename cannot cross file systems. A leftover of that name must go first, or
    // O_EXCL would refuse it.
    temporary += fmt::format(".qm-copy-{}", ::getpid());
    ::unlink(temporary.c_str());
    try {
        copy_regular(src, temporary, st);
        if (::rename(temporary.c_str(), dst.c_str()) != 0) raise_errno("rename " + dst.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

bool remove(const fs::path& path) {
    // lstat makes a link to a folder take the unlink branch, leaving its target alone.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        raise_errno("stat " + path.string());
    }
    if (S_ISDIR(st.st_mode))
        fs::remove_all(path);
    else if (::unlink(path.c_str()) != 0)
        raise_errno("unlink " + path.string());
    return true;
}

}  // namespace quillmarsh::update::tree_ops
