#include "atomic_io.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::atomic_io {
namespace {

std::mutex& lock_for(const fs::path& dest) {
    static std::mutex table_mutex;
    static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>>();
    // Absolute, but neither symlinks nor ".." resolved: the key is the name the
    // caller writes through.
    std::string key = fs::absolute(dest).string();
    std::lock_guard<std::mutex> lock(table_mutex);
    auto& slot = (*table)[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

#ifndef _WIN32
[[noreturn]] void raise_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, std::string_view data, const std::string& tmp) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            raise_errno(errno, "write " + tmp);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

#endif

}  // namespace

#ifdef _WIN32
// Windows: the file is created without inheritance (the handle never reaches
// a child), never through a reparse point planted at the staging name, and
// put in place with MoveFileEx. Access rights come from the folder's
// inherited access list; `mode` has no meaning there. A replace refused
// because another process holds the destination open is retried.
void atomic_write(const fs::path& dest, std::string_view data, std::optional<mode_t> /*mode*/) {
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    std::lock_guard<std::mutex> path_lock(lock_for(dest));

    fs::path tmp = dest;
    tmp += ".tmp";
    auto raise_win = [&tmp](DWORD err, const char* what) {
        throw std::system_error(static_cast<int>(err), std::system_category(),
                                std::string(what) + " " + tmp.string());
    };
    HANDLE file = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) raise_win(::GetLastError(), "open");
    try {
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(file, p, chunk, &written, nullptr))
                raise_win(::GetLastError(), "write");
            p += written;
            left -= written;
        }
        if (!::FlushFileBuffers(file)) raise_win(::GetLastError(), "flush");
        HANDLE to_close = file;
        file = INVALID_HANDLE_VALUE;
        if (!::CloseHandle(to_close)) raise_win(::GetLastError(), "close");

        for (int attempt = 1;; ++attempt) {
            if (::MoveFileExW(tmp.c_str(), dest.c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                break;
            const DWORD err = ::GetLastError();
            const bool busy = err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION;
            if (!busy || attempt >= _REPLACE_ATTEMPTS) raise_win(err, "rename");
            std::this_thread::sleep_for(
                std::chrono::duration<double>(_REPLACE_DELAY_SEC * attempt));
        }
    } catch (...) {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        ::DeleteFileW(tmp.c_str());
        throw;
    }
}
#else
void atomic_write(const fs::path& dest, std::string_view data, std::optional<mode_t> mode) {
    if (dest.has_parent_path()) fs::create_directories(dest.parent_path());
    std::lock_guard<std::mutex> path_lock(lock_for(dest));

    const std::string tmp = dest.string() + ".tmp";
    // O_NOFOLLOW: a link planted at the staging name must not redirect the write.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                    mode ? *mode : 0600);
    if (fd < 0) raise_errno(errno, "open " + tmp);
    try {
        write_all(fd, data, tmp);
        if (::fsync(fd) != 0) {
            if (errno == EINVAL || errno == ENOTSUP || errno == EROFS) {
                log_router::get_named_logger("atomic_io")
                    ->debug("fsync unsupported for {}; write is still atomic", tmp);
            } else {
                raise_errno(errno, "fsync " + tmp);
            }
        }
        // Exactly the asked mode before the file becomes visible under its name,
        // whatever the umask did at creation.
        if (mode && ::fchmod(fd, *mode) != 0) raise_errno(errno, "chmod " + tmp);
        int fd_to_close = fd;
        fd = -1;
        if (::close(fd_to_close) != 0) raise_errno(errno, "close " + tmp);

        for (int attempt = 1;; ++attempt) {
            if (::rename(tmp.c_str(), dest.c_str()) == 0) break;
            const int err = errno;
            const bool permission = err == EACCES || err == EPERM;
            if (!permission) raise_errno(err, "rename " + tmp);
            std::this_thread::sleep_for(
                std::chrono::duration<double>(_REPLACE_DELAY_SEC * attempt));
            if (attempt >= _REPLACE_ATTEMPTS) raise_errno(err, "rename " + tmp);
        }
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
}
#endif

#ifdef _WIN32
std::optional<std::string> read_file(const fs::path& path) noexcept {
    try {
        // A handle opened without inheritance: no child program receives it.
        HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return std::nullopt;
        std::string out;
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
                ::CloseHandle(file);
                return std::nullopt;
            }
            if (n == 0) break;
            out.append(buffer, n);
        }
        ::CloseHandle(file);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}
#else
std::optional<std::string> read_file(const fs::path& path) noexcept {
    try {
        // Close-on-exec: a root service that starts other programs must leak
        // no descriptor into them, even one opened for a moment.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string out;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                ::close(fd);
                return std::nullopt;
            }
            if (n == 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return out;
    } catch (...) {
        return std::nullopt;
    }
}
#endif

Json read_json_or_none(const fs::path& path) noexcept {
    try {
        auto text = read_file(path);
        if (!text) return nullptr;
        // The parser refuses invalid UTF-8 inside strings; outside strings any
        // non-ASCII byte is not JSON anyway.
        return Json::parse(*text, nullptr, true);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace quillmarsh::atomic_io
