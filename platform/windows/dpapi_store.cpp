/*
 * Keeps each secret as one DPAPI-sealed file in a private folder, named after its service and
 * entry. A write validates, seals the value, makes the folder private and swaps a finished file in
 * by rename; a read opens the file without following links, checks it and unseals it with entropy
 * rebuilt from the same two names. Calls share only the options and a counter for temporary names.
 * Off Windows the name and size rules still apply, but nothing can be stored or read.
 */
#include "platform/windows/dpapi_store.h"

#include <utility>

#include "platform/windows/win32.h"
#include "utils/config.h"
#include "utils/dryrun.h"
#include "utils/log_router.h"

#if defined(_WIN32)
#include "platform/windows/private_folder.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/win_handle.h"
//
#include <dpapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <system_error>
#endif

namespace fs = std::filesystem;

namespace quillmarsh::os_windows {

using platform_dispatch::SecureStoreError;
using Kind = platform_dispatch::SecureStoreErrorKind;

namespace {

// Windows opens the device, not a file, for these names whatever follows
// the first dot.
bool device_name(const std::string& part) {
    // Only ASCII letters are raised, by 32, so the locale has no say. "com1" becomes "COM1" and
    // matches, while "com10" has five characters and does not.
    std::string upper;
    for (char c : part) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.rfind("COM", 0) == 0 || upper.rfind("LPT", 0) == 0) &&
           upper[3] >= '0' && upper[3] <= '9';
}

// No dot, slash, backslash or colon gets through, so a name cannot lead out of the folder, and
// "a.b" can only mean service "a", entry "b".
bool valid_part(const std::string& part) {
    if (part.empty() || part.size() > 64 || device_name(part)) return false;
    for (char c : part) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string credential_file_name(const std::string& service, const std::string& entry) {
    if (!valid_part(service) || !valid_part(entry))
        throw SecureStoreError(Kind::InvalidName,
                               "entry names may hold 1 to 64 letters, digits, _ and -");
    return service + "." + entry + CREDENTIAL_SUFFIX;
}

// Binds a blob to its entry: the same text must be rebuilt byte for byte to open it, so a file
// copied over another entry's fails. Changing this text makes blobs already stored unreadable.
std::string credential_entropy(const std::string& service, const std::string& entry) {
    return "quillmarsh-agent credential\n" + service + "." + entry;
}

// read_blob() refuses files above MAX_BLOB_BYTES, and a sealed blob is larger than its plain text,
// so raising MAX_SECRET_BYTES has to leave room under that limit.
void check_secret_size(const std::string& value) {
    if (value.empty()) throw SecureStoreError(Kind::BackendError, "refusing an empty secret");
    if (value.size() > MAX_SECRET_BYTES)
        throw SecureStoreError(Kind::BackendError, "refusing a secret larger than " +
                                                       std::to_string(MAX_SECRET_BYTES) + " bytes");
}

fs::path default_dpapi_folder() {
    return config::state_dir() / "credentials";
}

DpapiStore::DpapiStore(DpapiStoreOptions options) : options_(std::move(options)) {}

fs::path DpapiStore::blob_path(const std::string& service, const std::string& entry) const {
    return options_.folder / credential_file_name(service, entry);
}

#if defined(_WIN32)

namespace {

log_router::Logger dpapi_store_logger() {
    return log_router::get_logger("misc", "secure_store");
}

Kind kind_of(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? Kind::Denied
                                                                            : Kind::BackendError;
}

struct LocalDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// A security descriptor built from SDDL text, as the IPC pipe builds its own.
class Descriptor {
  public:
    explicit Descriptor(const char* sddl) {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(widen(sddl).c_str(),
                                                                    SDDL_REVISION_1, &raw, nullptr))
            throw SecureStoreError(
                Kind::BackendError,
                win32_message("cannot build the credentials access list", ::GetLastError()));
        // descriptor_ owns the memory and attributes_ only points at it, so this object has to
        // stay alive until CreateFileW has returned. FALSE for bInheritHandle keeps child
        // processes from inheriting the file handle.
        descriptor_.reset(raw);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = raw;
        attributes_.bInheritHandle = FALSE;
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  private:
    std::unique_ptr<void, LocalDeleter> descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

// Borrows the string's bytes without copying, so the string must outlive the blob. The const_cast
// is there because the Win32 struct has no const pointer; the DPAPI calls only read these inputs.
DATA_BLOB blob_of(const std::string& bytes) {
    DATA_BLOB blob{};
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
    return blob;
}

// Takes the system's buffer: copies it out, wipes it, frees it.
std::string take(DATA_BLOB& out) {
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    out.pbData = nullptr;
    return bytes;
}

// Machine scope ties the blob to this computer, not to the account that sealed it, so who may read
// it rests on the folder and file access lists. CRYPTPROTECT_UI_FORBIDDEN makes the call fail
// where it would otherwise prompt. `error` is written only on failure.
std::optional<std::string> seal(const std::string& plain, const std::string& entropy,
                                DWORD* error) {
    DATA_BLOB in = blob_of(plain), salt = blob_of(entropy), out{};
    if (!::CryptProtectData(&in, L"quillmarsh-agent credential", &salt, nullptr, nullptr,
                            CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        *error = ::GetLastError();
        return std::nullopt;
    }
    return take(out);
}

// DPAPI checks integrity as it decrypts, so altered bytes or different entropy give nullopt and an
// error code, not garbage.
std::optional<std::string> unseal(const std::string& blob, const std::string& entropy,
                                  DWORD* error) {
    DATA_BLOB in = blob_of(blob), salt = blob_of(entropy), out{};
    if (!::CryptUnprotectData(&in, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              &out)) {
        *error = ::GetLastError();
        return std::nullopt;
    }
    return take(out);
}

// The folder, made or put back private before a secret is written into it.
void ensure_folder(const fs::path& folder) {
    try {
        ensure_private_folder(folder, CREDENTIALS_FOLDER_SDDL);
    } catch (const PrivateFolderError& error) {
        throw SecureStoreError(error.insecure() ? Kind::Insecure : kind_of(error.code()),
                               std::string("the credentials folder: ") + error.what());
    }
}

// Process id, thread id and counter keep concurrent writers apart: the first call in process 1200,
// made on thread 8, adds ".tmp-1200-8-1" to the target's name.
std::string temporary_name(const fs::path& target) {
    static std::atomic<std::uint32_t> counter{0};
    return target.filename().string() + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
           std::to_string(::GetCurrentThreadId()) + "-" + std::to_string(++counter);
}

void write_blob(const fs::path& target, const std::string& blob) {
    Descriptor descriptor(CREDENTIAL_FILE_SDDL);
    // Placed in the target's own folder because MoveFileExW, without MOVEFILE_COPY_ALLOWED, cannot
    // move a file to another volume.
    const fs::path temporary = target.parent_path() / temporary_name(target);
    {
        // CREATE_NEW fails on an existing name, so the blob never goes into a file that already
        // has some other access list. The handle shares nothing, and the enclosing block closes it
        // before the rename, which would otherwise meet a sharing violation.
        Handle file(::CreateFileW(temporary.wstring().c_str(), GENERIC_WRITE, 0,
                                  descriptor.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
        if (!file.valid()) {
            const DWORD error = ::GetLastError();
            throw SecureStoreError(kind_of(error),
                                   win32_message("cannot create a credential file", error));
        }
        DWORD written = 0;
        // A short write counts as failure, and the flush comes before the rename can make these
        // bytes the live credential.
        const bool ok = ::WriteFile(file.get(), blob.data(), static_cast<DWORD>(blob.size()),
                                    &written, nullptr) &&
                        written == blob.size() && ::FlushFileBuffers(file.get());
        if (!ok) {
            const DWORD error = ::GetLastError();
            ::DeleteFileW(temporary.wstring().c_str());
            throw SecureStoreError(Kind::BackendError,
                                   win32_message("cannot write a credential file", error));
        }
    }
    // A rename within the folder keeps the file's own access list, and
    // replaces the old blob whole: a reader sees the old one or the new one.
    if (!::MoveFileExW(temporary.wstring().c_str(), target.wstring().c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // Saved first, because DeleteFileW can overwrite the thread's last error.
        const DWORD error = ::GetLastError();
        ::DeleteFileW(temporary.wstring().c_str());
        throw SecureStoreError(kind_of(error),
                               win32_message("cannot replace a credential file", error));
    }
}

// nullopt when there is no such file.
std::optional<std::string> read_blob(const fs::path& path) {
    // Not through a link: the blob is read from this folder or not at all.
    Handle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        // A missing folder reads the same as a missing file: before the first set() neither need
        // exist.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw SecureStoreError(kind_of(error),
                               win32_message("cannot open a credential file", error));
    }
    // Inspected through the open handle, not by path again, so the file checked is the file read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info))
        throw SecureStoreError(Kind::BackendError,
                               win32_message("cannot inspect a credential file", ::GetLastError()));
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
        throw SecureStoreError(Kind::Insecure, "a credential file is a link or a folder");
    // Windows gives the size in two 32-bit halves: high 1 and low 500 mean 4294967796 bytes, which
    // the low half alone would pass off as 500. The limit is checked before the buffer is
    // allocated.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size == 0 || size > MAX_BLOB_BYTES)
        throw SecureStoreError(Kind::Corrupt, "a credential file has an impossible size");
    std::string blob(static_cast<std::size_t>(size), '\0');
    DWORD got = 0;
    if (!::ReadFile(file.get(), blob.data(), static_cast<DWORD>(blob.size()), &got, nullptr) ||
        got != blob.size())
        throw SecureStoreError(Kind::BackendError,
                               win32_message("cannot read a credential file", ::GetLastError()));
    return blob;
}

}  // namespace

// Gives a definite answer, never nullopt, and writes no credential file. Elevation is tested
// first, then a trial seal and unseal, then the folder; each failure logs its cause at debug
// level.
std::optional<bool> DpapiStore::available() {
    if (win32::process_is_elevated() != true) {
        dpapi_store_logger()->debug(
            "DPAPI store unusable: only SYSTEM and Administrators may use its folder");
        return false;
    }
    DWORD error = 0;
    const std::string entropy = credential_entropy("probe", "probe");
    const auto sealed = seal("probe", entropy, &error);
    const auto opened = sealed ? unseal(*sealed, entropy, &error) : std::nullopt;
    if (!opened || *opened != "probe") {
        dpapi_store_logger()->debug("DPAPI store unusable: {}",
                                    win32_message("the machine key does not seal", error));
        return false;
    }
    std::error_code ec;
    // symlink_status looks at the entry itself, so even a dangling link counts as existing and
    // goes on to is_real_folder. A folder that does not exist yet passes, since set() makes it.
    if (fs::exists(fs::symlink_status(options_.folder, ec)) && !is_real_folder(options_.folder)) {
        dpapi_store_logger()->debug("DPAPI store unusable: {} is not a real folder",
                                    options_.folder.string());
        return false;
    }
    return true;
}

// nullopt means only that there is no file. A blob that does not unseal raises Corrupt, and so
// does one holding empty text, since set() refuses empty values.
std::optional<std::string> DpapiStore::get(const std::string& service, const std::string& entry) {
    const fs::path path = blob_path(service, entry);
    const auto blob = read_blob(path);
    if (!blob) return std::nullopt;
    DWORD error = 0;
    auto plain = unseal(*blob, credential_entropy(service, entry), &error);
    if (!plain || plain->empty()) {
        // Tampered with, copied from another entry, or sealed on another
        // machine: the cause is the same to a caller.
        dpapi_store_logger()->debug("the blob of {}.{} does not open: {}", service, entry,
                                    win32_message("CryptUnprotectData", error));
        throw SecureStoreError(Kind::Corrupt,
                               "the blob of " + service + "." + entry + " does not open");
    }
    return plain;
}

// Name, size and sealing are settled before the disk is touched, so a refused value or a failed
// seal leaves the old credential as it was.
void DpapiStore::set(const std::string& service, const std::string& entry,
                     const std::string& value) {
    const fs::path path = blob_path(service, entry);
    check_secret_size(value);
    DWORD error = 0;
    const auto blob = seal(value, credential_entropy(service, entry), &error);
    if (!blob)
        throw SecureStoreError(Kind::Unavailable,
                               win32_message("the machine key does not seal", error));
    ensure_folder(options_.folder);
    write_blob(path, *blob);
}

// True when a file was deleted, false when there was none; other failures raise. On a symbolic
// link DeleteFileW removes the link, not its target.
bool DpapiStore::remove(const std::string& service, const std::string& entry) {
    const fs::path path = blob_path(service, entry);
    if (::DeleteFileW(path.wstring().c_str())) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return false;
    throw SecureStoreError(kind_of(error), win32_message("cannot remove a credential file", error));
}

#else  // not Windows: names and sizes are checked, nothing is stored.

std::optional<bool> DpapiStore::available() {
    return false;
}

std::optional<std::string> DpapiStore::get(const std::string& service, const std::string& entry) {
    // Called for its name check alone; the path is discarded. A bad name therefore raises
    // InvalidName here as on Windows, ahead of WindowsUnavailable.
    blob_path(service, entry);
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

void DpapiStore::set(const std::string& service, const std::string& entry,
                     const std::string& value) {
    blob_path(service, entry);
    check_secret_size(value);
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

bool DpapiStore::remove(const std::string& service, const std::string& entry) {
    blob_path(service, entry);
    throw win32::WindowsUnavailable(dryrun::platform_id());
}

#endif

}  // namespace quillmarsh::os_windows
