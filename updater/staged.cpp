// Reading a staged update back and re-verifying it. The staged files have sat
// on disk since the service verified them and are about to be run as root, so
// nothing the service concluded is taken on trust.
#include <openssl/evp.h>

#ifdef _WIN32
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "update/applier.h"
#include "update/apply.h"
#include "update/release_keys.h"
#include "updater.h"
#include "utils/atomic_io.h"
#include "utils/base64.h"
#include "utils/constants.h"
#include "utils/digest.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace quillmarsh::updater {
namespace {

log_router::Logger staged_logger() {
    return log_router::get_logger("misc", "updater");
}

// A text member of the record, or nullopt when it is absent, null, empty or
// not text.
std::optional<std::string> text_member(const Json& record, const char* key) {
    // Looking the key up once with find never inserts it, and the iterator serves every test below
    // as well as the returned copy.
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return std::nullopt;
    return it->get<std::string>();
}

// Lets load_staged copy optional members without testing for each: a missing key becomes an
// explicit null, so the staged map has the same keys whatever the record held.
Json member_or_null(const Json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

// Absent and null both come back as empty text, so callers have one case to test. Unlike
// text_member, it hands a value that is not text to as_text rather than treating it as missing.
std::string text_or_empty(const Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return {};
    return text::as_text(*it);
}

#ifdef _WIN32
// The whole file; a link is refused. Raises std::system_error naming the
// path.
std::string read_bytes(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself; plain status would follow it and report on the
    // target, and the link would go unnoticed.
    if (fs::is_symlink(fs::symlink_status(path, ec)))
        throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                path.string());
    // An empty optional is reported as a missing file, so callers on both platforms catch the same
    // exception type.
    auto data = atomic_io::read_file(path);
    if (!data)
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                path.string());
    return std::move(*data);
}

void write_bytes(const fs::path& path, std::string_view data) {
    // CREATE_NEW: whatever is already there, a link included, is an error.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                path.string());
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit length, so the data goes out in pieces of at most 1 MiB. For
        // 2,621,440 bytes the pieces are 1,048,576, 1,048,576 and 524,288.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!::WriteFile(file, data.data() + done, chunk, &n, nullptr)) {
            // Saved before CloseHandle, which may overwrite the thread's last error.
            const DWORD saved = ::GetLastError();
            ::CloseHandle(file);
            throw std::system_error(static_cast<int>(saved), std::system_category(), path.string());
        }
        done += n;
    }
    ::CloseHandle(file);
}

// The owner's SID as text, or empty when it cannot be read.
std::string owner_sid(const fs::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    std::string out;
    LPSTR text = nullptr;
    // The owner pointer points into the descriptor's memory, so the SID has to be turned into text
    // before the descriptor is freed. The text is a separate LocalAlloc block with its own
    // LocalFree.
    if (owner != nullptr && ::ConvertSidToStringSidA(owner, &text)) {
        out = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return out;
}

// The SID of the account this process runs as, in the same text form as owner_sid, so
// check_private can compare the two as strings.
std::string own_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string out;
    // TOKEN_USER is followed in the same buffer by the SID it points to, hence more room than the
    // struct itself needs. A SID takes at most 68 bytes, so 256 is enough for both. The SID must
    // be converted while the buffer is alive.
    alignas(TOKEN_USER) unsigned char buffer[256];
    DWORD size = 0;
    LPSTR text = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        out = text;
        ::LocalFree(text);
    }
    ::CloseHandle(token);
    return out;
}

// Not a link, and owned by SYSTEM, Administrators or the account we run as.
// Who may write is the state folder's access list, which only SYSTEM and
// Administrators may change.
void check_private(const fs::path& path, bool directory) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(path, ec);
    // A missing file passes here and fails later, when its bytes are read. A missing folder goes
    // on to the next test and is refused there.
    if (!fs::exists(st) && !directory) return;
    // The status was taken without following links, so a link is neither a directory nor a regular
    // file and is refused here, whatever it points to.
    if (directory ? !fs::is_directory(st) : !fs::is_regular_file(st))
        throw std::invalid_argument(
            fmt::format("{} is not a plain {}", path.string(), directory ? "folder" : "file"));
    const std::string owner = owner_sid(path);
    // The literals are the well-known SIDs of SYSTEM and the built-in Administrators group. They
    // are the same on every Windows installation, whereas the account names change with the system
    // language.
    if (owner != "S-1-5-18" && owner != "S-1-5-32-544" && owner != own_sid())
        throw std::invalid_argument(fmt::format("{} belongs to {}, not to SYSTEM", path.string(),
                                                owner.empty() ? "an unknown account" : owner));
}

// A new folder of a random name under `parent`, which it inherits its access
// list from; an existing one is never reused.
fs::path make_private_folder(const fs::path& parent) {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The number is padded to eight hex digits: 255 gives .installing-000000ff.
        const fs::path dir = parent / fmt::format(".installing-{:08x}", random());
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        // Only a name already in use is worth another try; a missing parent or denied access would
        // fail the same way with any name.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot make a private folder in " + parent.string());
}
#else
// The whole file, read through a close-on-exec descriptor; raises
// std::system_error naming the path.
std::string read_bytes(const fs::path& path) {
    // O_NOFOLLOW makes the open itself fail when the last path component is a link, leaving no gap
    // between test and open. It does not cover links in the folders above.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    std::string data;
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any data was read; nothing is lost, so the read is repeated.
            if (errno == EINTR) continue;
            // Saved before close, which may set errno itself.
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), path.string());
        }
        data.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Creates the file and writes all of it, or throws. A file that fails midway stays on disk;
// take_private_copy clears it away with its folder.
void write_bytes(const fs::path& path, std::string_view data) {
    // O_EXCL makes an existing name an error, a link included, so nothing already there is
    // overwritten. Mode 0600 keeps the copy from other users from the moment it exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            ::close(fd);
            throw std::system_error(saved, std::generic_category(), path.string());
        }
        // write may accept fewer bytes than asked; the loop carries on from the first unwritten
        // one.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so ignoring this result could let a
    // truncated copy pass as complete.
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
}

// Owned by root or by us, not a link, and writable by nobody else.
void check_private(const fs::path& path, bool directory) {
    struct stat st {};
    // A missing file is left to verification, which counts it against the
    // version like any staged file that no longer verifies.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT && !directory) return;
    if (::lstat(path.c_str(), &st) != 0)
        throw std::invalid_argument(
            fmt::format("cannot inspect {}: {}", path.string(), std::strerror(errno)));
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        throw std::invalid_argument(
            fmt::format("{} is not a plain {}", path.string(), directory ? "folder" : "file"));
    // The effective user counts, so an updater running without root accepts its own files as well
    // as root's.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        throw std::invalid_argument(
            fmt::format("{} belongs to user {}, not to root", path.string(), st.st_uid));
    // 022 is the write bit for group and for others. Mode 0644 leaves 0 and passes; 0664 leaves
    // 020 and is refused.
    if (st.st_mode & 022)
        throw std::invalid_argument(
            fmt::format("{} can be changed by users other than root", path.string()));
}

// mkdtemp replaces the six X characters in place, which is why it needs a writable string, and
// creates the folder with mode 0700. The parent must already exist.
fs::path make_private_folder(const fs::path& parent) {
    std::string pattern = (parent / ".installing-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(),
                                "cannot make a private folder in " + parent.string());
    return pattern;
}
#endif

}  // namespace

// Stops at the first problem by throwing, and returns only when all three paths and their folders
// pass. It looks at ownership and permissions, not content; verify_staged does that.
void check_staged_ownership(const Json& staged) {
    for (const char* key : {"manifest_path", "path", "signature_path"}) {
        const fs::path file = text_or_empty(staged, key);
        if (file.empty()) throw std::invalid_argument(fmt::format("the staged map has no {}", key));
        check_private(file, false);
        // The folder holding it and the one above: either, writable by
        // someone else, would let them swap the file under us.
        const fs::path folder = file.parent_path();
        // For /a/b/c/agent this checks /a/b/c and then /a/b, and goes no higher. The test after it
        // skips the second step when there is no separate parent, as at the root.
        check_private(folder, true);
        if (folder.has_parent_path() && folder.parent_path() != folder)
            check_private(folder.parent_path(), true);
    }
}

// The updates folder must already exist under state_dir. On success the new folder is left in
// place and copy_dir tells the caller where it is; on any failure in the copying it is removed
// again.
Json take_private_copy(const Json& staged, const fs::path& state_dir) {
    const fs::path updates = state_dir / "updates";
    const fs::path dir = make_private_folder(updates);
    // The caller's map stays as it was. Only path and signature_path are redirected; manifest_path
    // still names the original record.
    Json copy = staged;
    copy["copy_dir"] = dir.string();
    try {
        for (const char* key : {"path", "signature_path"}) {
            const fs::path source = text_or_empty(staged, key);
            // The copies keep their file names, so the artifact and signature need different ones:
            // with equal names the second write_bytes would find the first copy and throw.
            const fs::path target = dir / source.filename();
            std::string bytes;
            try {
                bytes = read_bytes(source);
            } catch (const std::exception& error) {
                // An unreadable source is a refusal of the update, whereas a failed write, such as
                // on a full disk, leaves as std::system_error. The inner try covers only the read
                // to keep the two apart.
                throw update::applier::SignatureRefused(
                    fmt::format("cannot read the staged artifact: {}", error.what()));
            }
            write_bytes(target, bytes);
            copy[key] = target.string();
        }
    } catch (...) {
        // The error_code overload does not throw for a failed removal, so the original error is
        // the one that reaches the caller.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
        throw;
    }
    return copy;
}

std::string current_platform() noexcept {
    return update::applier::this_platform();
}

// Only the shape of the record is checked here; its claims, the version included, stay unproven
// until verify_staged has run.
Json load_staged(const fs::path& manifest_path) {
    Json record;
    try {
        const std::string text = read_bytes(manifest_path);
        record = Json::parse(text);  // refuses text that is not UTF-8
    } catch (const std::exception& error) {
        throw std::invalid_argument(
            fmt::format("cannot read the staged manifest: {}", error.what()));
    }
    if (!record.is_object()) throw std::invalid_argument("the staged manifest is not a record");
    // These three are dereferenced without a test further down, so a record lacking one has to be
    // turned away here.
    for (const char* key : {"version", "artifact", "signature"}) {
        if (!text_member(record, key))
            throw std::invalid_argument(fmt::format("the staged manifest has no {}", key));
    }
    const Json verified = member_or_null(record, "verified");
    // Only a JSON true is accepted; 1, "true" and null are all refused. The flag is a
    // precondition, not proof: verify_staged checks the signatures itself.
    if (!(verified.is_boolean() && verified.get<bool>()))
        throw std::invalid_argument("the staged manifest does not say it was verified");

    Json staged = Json::object();
    staged["version"] = *text_member(record, "version");
    staged["path"] = *text_member(record, "artifact");
    staged["signature_path"] = *text_member(record, "signature");
    // Taken from the argument, not the record, so the ownership check looks at the file that was
    // really read.
    staged["manifest_path"] = manifest_path.string();
    staged["previous_version"] = member_or_null(record, "previous_version");
    staged["state_dir"] = member_or_null(record, "state_dir");
    staged["size_bytes"] = member_or_null(record, "size_bytes");
    // An absent signed manifest becomes empty text, which verify_staged takes to mean that the
    // update has none.
    staged["signed_manifest"] = text_or_empty(record, "signed_manifest");
    staged["manifest_signature"] = text_or_empty(record, "manifest_signature");
    staged["channel"] = member_or_null(record, "channel");
    return staged;
}

std::string verify_staged(const Json& staged) {
    using update::applier::SignatureRefused;
    using update::applier::UNAUTHENTICATED_VERSION_REASON;

    const std::string version = text_or_empty(staged, "version");
    std::string artifact;
    std::string signature;
    try {
        // Each file is read once, and the signature check and the hash below use the same bytes in
        // memory, so a change on disk between the two steps cannot split them.
        artifact = read_bytes(text_or_empty(staged, "path"));
        signature = read_bytes(text_or_empty(staged, "signature_path"));
    } catch (const std::exception& error) {
        throw SignatureRefused(fmt::format("cannot read the staged artifact: {}", error.what()));
    }

    // One key list for every check of this run, so a key cannot verify one
    // half and a different list the other.
    const std::vector<std::string> keys = update::release_keys::configured();
    // The result is the index in keys of the key that matched; the last line uses it to name that
    // key.
    const std::size_t position =
        update::applier::verify_detached_signature(artifact, signature, keys);

    const std::string manifest_text = text_or_empty(staged, "signed_manifest");
    const std::string signature_text = text_or_empty(staged, "manifest_signature");
    // One text being present is enough to enter this branch, so a record with only half of the
    // pair is not treated as one without a signed manifest.
    if (!manifest_text.empty() || !signature_text.empty()) {
        std::string manifest_bytes;
        std::string manifest_signature;
        try {
            manifest_bytes = base64::decode_strict(manifest_text);
            manifest_signature = base64::decode_strict(signature_text);
        } catch (const std::exception& error) {
            throw SignatureRefused(
                fmt::format("the staged signed manifest is not base64: {}", error.what()),
                UNAUTHENTICATED_VERSION_REASON);
        }
        // The version and channel are the record's claims and the platform is this host's own. All
        // three are handed over to be checked against the manifest, under the same keys as the
        // artifact.
        const Json manifest = update::applier::verify_signed_manifest(
            manifest_bytes, manifest_signature, version, current_platform(),
            text_or_empty(staged, "channel"), keys);
        const std::string digest = digest::sha256_hex(artifact);
        const std::string bound = manifest["sha256"].get<std::string>();
        // Ties the two signatures together. Without it, a validly signed artifact of one release
        // could be paired with the validly signed manifest of another and be installed under the
        // wrong version number.
        if (digest != bound)
            throw SignatureRefused(
                fmt::format(
                    "the staged artifact hashes to {} and the signed manifest binds {} to {}",
                    digest, bound, version),
                UNAUTHENTICATED_VERSION_REASON);
    } else if (constants::REQUIRE_SIGNED_MANIFEST) {
        throw SignatureRefused("the staged update carries no signed manifest",
                               UNAUTHENTICATED_VERSION_REASON);
    } else {
        // Reached only when the build does not require a signed manifest. The artifact's own
        // signature has been verified by now, but nothing signed says which version it is.
        staged_logger()->warn(
            "staged update {} carries no signed manifest: its version number is an "
            "unauthenticated claim",
            version);
    }
    return update::release_keys::key_id(keys[position]);
}

}  // namespace quillmarsh::updater
