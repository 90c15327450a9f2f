/*
 * Keeps each secret as one encrypted file and leaves the cryptography to the systemd-creds
 * program. get, set and remove first build a checked name with credential_name; it gives both the
 * file name and the --name the blob is bound to, so reading and writing must derive it alike.
 * Secrets and blobs pass through the program's standard input and output, not its arguments.
 * Failures surface as SecureStoreError with a kind, while a missing entry is an ordinary empty or
 * false result. available makes its checks up front, and get and set do not call it.
 */
#include "platform/linux/systemd_creds_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/posix/command_runner.h"
#include "utils/atomic_io.h"
#include "utils/config.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::os_linux {

using platform_dispatch::SecureStoreError;
using Kind = platform_dispatch::SecureStoreErrorKind;

namespace {

log_router::Logger systemd_creds_store_logger() {
    return log_router::get_logger("misc", "secure_store");
}

// A blob is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t MAX_BLOB_BYTES = 64 * 1024;

// The allowed characters leave out '/' and '.', so a part cannot lead out of the folder, and the
// dot credential_name inserts is the only one: "a.b" can come only from "a" and "b". Two parts of
// 64 characters with that dot and ".cred" make 134, below the 255-byte limit usual for Linux file
// names.
bool valid_part(const std::string& part) {
    if (part.empty() || part.size() > 64) return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string credential_name(const std::string& service, const std::string& entry) {
    if (!valid_part(service) || !valid_part(entry))
        throw SecureStoreError(Kind::InvalidName, "entry names may hold letters, digits, _ and -");
    return service + "." + entry;
}

// The first line of the program's complaint, for engineers. systemd-creds
// never echoes plaintext, and this text never reaches a user.

// systemd-creds warns on every run when the host key is not on encrypted
// media; that warning is not the failure.
std::string complaint(const std::string& err) {
    // Each turn cuts one line off the front. With the media warning on line one and the real error
    // on line two, the first is skipped and the second returned. If only warnings or blank lines
    // came, the last return falls back to the first line of the whole text.
    std::string rest = err;
    while (!rest.empty()) {
        std::string line = rest.substr(0, rest.find('\n'));
        rest = rest.find('\n') == std::string::npos ? "" : rest.substr(rest.find('\n') + 1);
        if (line.find("not located on encrypted media") == std::string::npos && !line.empty())
            return os_posix::first_line(line);
    }
    return os_posix::first_line(err);
}

// Mask 077 covers all group and other bits: 0700 & 077 is 0 and passes, 0750 & 077 is 050 and
// fails.
bool private_to_us(const struct stat& st) {
    return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

fs::path default_credentials_folder() {
    return config::state_dir() / "credentials";
}

SystemdCredsStore::SystemdCredsStore(SystemdCredsOptions options) : options_(std::move(options)) {}

bool SystemdCredsStore::binary_works() const {
    try {
        os_posix::CommandOptions run;
        run.timeout = options_.timeout;
        return os_posix::run_command({options_.binary.string(), "--version"}, run).ok();
    } catch (const std::exception& error) {
        systemd_creds_store_logger()->debug("{} cannot run: {}", options_.binary.string(),
                                            error.what());
        return false;
    }
}

std::optional<bool> SystemdCredsStore::available() {
    if (::geteuid() != 0) {
        systemd_creds_store_logger()->debug(
            "systemd-creds store unusable: the host key is readable by root only");
        return false;
    }
    if (!binary_works()) return false;
    struct stat st {};
    // A key that does not exist yet does not rule the store out; one found with the wrong type,
    // owner or mode does.
    if (::lstat(options_.host_key.c_str(), &st) == 0) {
        // A host key others can read decrypts every blob: as good as plain.
        if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
            systemd_creds_store_logger()->debug(
                "systemd-creds store unusable: {} is not private to root",
                options_.host_key.string());
            return false;
        }
    }
    if (::lstat(options_.folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode) || !private_to_us(st)) {
            systemd_creds_store_logger()->debug(
                "systemd-creds store unusable: {} is not a private folder",
                options_.folder.string());
            return false;
        }
    } else if (errno != ENOENT) {
        // A missing folder passes, because set creates it on first use. After another error its
        // condition is unknown, so the answer is false.
        return false;
    }
    return true;
}

fs::path SystemdCredsStore::blob_path(const std::string& name) const {
    return options_.folder / (name + ".cred");
}

void SystemdCredsStore::ensure_private_folder() const {
    std::error_code ec;
    if (options_.folder.has_parent_path())
        fs::create_directories(options_.folder.parent_path(), ec);
    // The mode is given to mkdir itself, so a new folder is at no moment open to others. EEXIST is
    // accepted because the lstat that follows judges new and old folders alike and, as it does not
    // follow links, refuses a symlink in the folder's place.
    if (::mkdir(options_.folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw SecureStoreError(Kind::Denied, std::string("cannot create the credentials folder: ") +
                                                 std::strerror(errno));
    struct stat st {};
    if (::lstat(options_.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !private_to_us(st))
        throw SecureStoreError(Kind::Insecure,
                               "the credentials folder is not a private folder of this user");
}

std::optional<std::string> SystemdCredsStore::get(const std::string& service,
                                                  const std::string& entry) {
    const std::string name = credential_name(service, entry);
    const fs::path path = blob_path(name);
    // O_NOFOLLOW makes a symlink in the blob's place fail with ELOOP, which ends as BackendError,
    // not as a missing entry.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw SecureStoreError(errno == EACCES ? Kind::Denied : Kind::BackendError,
                               "cannot open the blob of " + name + ": " + std::strerror(errno));
    }
    std::string blob;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        blob.append(buffer, static_cast<std::size_t>(got));
        // Sixteen full reads of 4096 bytes give exactly 65536, which is still allowed; going past
        // that ends the loop, so an oversized file costs at most one extra buffer.
        if (blob.size() > MAX_BLOB_BYTES) break;
    }
    ::close(fd);
    if (blob.empty() || blob.size() > MAX_BLOB_BYTES)
        throw SecureStoreError(Kind::Corrupt, "the blob of " + name + " has an impossible size");

    os_posix::CommandOptions run;
    run.input = blob;
    run.timeout = options_.timeout;
    os_posix::CommandResult result;
    try {
        // The name must equal the one used in set, or decryption fails. --newline=no keeps an
        // added line end from becoming part of the secret.
        result = os_posix::run_command(
            {options_.binary.string(), "decrypt", "--name=" + name, "--newline=no", "-", "-"}, run);
    } catch (const std::exception& error) {
        throw SecureStoreError(Kind::Unavailable,
                               std::string("cannot run systemd-creds: ") + error.what());
    }
    if (result.timed_out)
        throw SecureStoreError(Kind::TimedOut, "systemd-creds decrypt of " + name + " timed out");
    if (!result.ok()) {
        systemd_creds_store_logger()->debug("systemd-creds decrypt of {} failed ({}): {}", name,
                                            result.exit_code, complaint(result.err));
        throw SecureStoreError(Kind::Corrupt, "systemd-creds could not decrypt " + name);
    }
    return std::move(result.out);
}

void SystemdCredsStore::set(const std::string& service, const std::string& entry,
                            const std::string& value) {
    const std::string name = credential_name(service, entry);
    ensure_private_folder();
    os_posix::CommandOptions run;
    run.input = value;
    run.timeout = options_.timeout;
    os_posix::CommandResult result;
    try {
        // auto: the host key, and the TPM2 as well where there is one; never
        // the unencrypted "null key" systemd-creds allows in an initrd.
        result = os_posix::run_command(
            {options_.binary.string(), "encrypt", "--with-key=auto", "--name=" + name, "-", "-"},
            run);
    } catch (const std::exception& error) {
        throw SecureStoreError(Kind::Unavailable,
                               std::string("cannot run systemd-creds: ") + error.what());
    }
    if (result.timed_out)
        throw SecureStoreError(Kind::TimedOut, "systemd-creds encrypt of " + name + " timed out");
    // Empty output counts as failure even with exit code 0: an empty blob would replace the old
    // one, and get would then refuse it as Corrupt.
    if (!result.ok() || result.out.empty()) {
        systemd_creds_store_logger()->debug("systemd-creds encrypt of {} failed ({}): {}", name,
                                            result.exit_code, complaint(result.err));
        throw SecureStoreError(Kind::BackendError, "systemd-creds could not encrypt " + name);
    }
    try {
        // Reached only once encryption has succeeded, so a failed one leaves the previous blob in
        // place.
        atomic_io::atomic_write(blob_path(name), result.out, 0600);
    } catch (const std::exception& error) {
        throw SecureStoreError(Kind::BackendError,
                               "cannot write the blob of " + name + ": " + error.what());
    }
}

bool SystemdCredsStore::remove(const std::string& service, const std::string& entry) {
    const std::string name = credential_name(service, entry);
    if (::unlink(blob_path(name).c_str()) == 0) return true;
    // Nothing to delete is not an error: a second remove of the same entry returns false.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw SecureStoreError(errno == EACCES || errno == EPERM ? Kind::Denied : Kind::BackendError,
                           "cannot remove the blob of " + name + ": " + std::strerror(errno));
}

}  // namespace quillmarsh::os_linux
