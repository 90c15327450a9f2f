// The service's credentials on Windows: each entry sealed with the Data
// Protection API for this machine and kept as one file in a folder only
// SYSTEM and the Administrators group may open.
//
// Each entry is one blob `<service>.<entry>.dpapi` in the credentials folder
// of the state directory. The blob is sealed with the machine's key
// (CRYPTPROTECT_LOCAL_MACHINE), so it opens on this machine only, and with an
// entropy value naming the entry, so a blob copied onto another entry's file
// fails to open instead of answering for it. A machine-sealed blob opens for
// any process of this machine that can read it: what keeps the credentials
// from ordinary accounts is the access list on the folder and on every file,
// set explicitly (protected, nothing inherited) at each write.
//
// Names and sizes are checked the same way on every platform; the sealing
// and the files exist on Windows only (elsewhere those calls raise
// WindowsUnavailable).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/backends/secure_store.h"

namespace quillmarsh::os_windows {

// The owner and access list of the folder (inherited by nothing of anyone
// else: the "P" protects it) and of each blob: SYSTEM and Administrators,
// full control. The owner matters as much as the list: the owner of a
// folder may always rewrite its list.
inline constexpr const char* CREDENTIALS_FOLDER_SDDL = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr const char* CREDENTIAL_FILE_SDDL = "D:P(A;;FA;;;SY)(A;;FA;;;BA)";
inline constexpr const char* CREDENTIAL_SUFFIX = ".dpapi";

// A device credential or a session token is a few hundred bytes, a WireGuard
// key 44; anything near these limits is not a credential.
inline constexpr std::size_t MAX_SECRET_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_BLOB_BYTES = 64 * 1024;

// The file name of an entry. Raises SecureStoreError(InvalidName) unless
// both parts are 1 to 64 ASCII letters, digits, "_" or "-" and neither is a
// device name (CON, NUL, COM1...): nothing that could leave the folder, open
// a device, or end in a dot or blank that Windows would strip.
std::string credential_file_name(const std::string& service, const std::string& entry);

// The entropy an entry is sealed with: the product and the entry's name.
// Not a secret (it is in every copy of the program); it binds a blob to its
// entry.
std::string credential_entropy(const std::string& service, const std::string& entry);

// Raises SecureStoreError (BackendError) for an empty or oversized value.
void check_secret_size(const std::string& value);

// <state_dir>\credentials.
std::filesystem::path default_dpapi_folder();

struct DpapiStoreOptions {
    std::filesystem::path folder = default_dpapi_folder();
};

class DpapiStore : public platform_dispatch::SecureStoreBackend {
  public:
    explicit DpapiStore(DpapiStoreOptions options = {});

    std::string name() const override { return "dpapi_machine"; }
    // True when this process is elevated (only SYSTEM and Administrators
    // may use the folder), the Data Protection API seals and opens a probe
    // for this machine, and the folder, if it exists, is a real folder (not
    // a link to somewhere else).
    std::optional<bool> available() override;
    std::optional<std::string> get(const std::string& service, const std::string& entry) override;
    void set(const std::string& service, const std::string& entry,
             const std::string& value) override;
    bool remove(const std::string& service, const std::string& entry) override;

    const std::filesystem::path& folder() const { return options_.folder; }

  private:
    std::filesystem::path blob_path(const std::string& service, const std::string& entry) const;

    DpapiStoreOptions options_;
};

}  // namespace quillmarsh::os_windows
