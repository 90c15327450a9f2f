// Credentials encrypted with systemd-creds: the host key in
// /var/lib/systemd/credential.secret, sealed to the TPM2 as well where one
// exists. This is the store of the system service, which has no session bus.
//
// Each entry is one blob `<service>.<entry>.cred` in a folder private to the
// agent (0700, files 0600). The blob is encrypted under the name
// `<service>.<entry>`, so a blob copied onto another entry's file fails to
// decrypt instead of answering for it. Only root can read the host key, so
// only a root process can use this store.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/backends/secure_store.h"

namespace quillmarsh::os_linux {

inline constexpr const char* SYSTEMD_CREDS_BINARY = "/usr/bin/systemd-creds";
inline constexpr const char* SYSTEMD_HOST_KEY = "/var/lib/systemd/credential.secret";

struct SystemdCredsOptions {
    std::filesystem::path folder;  // where the blobs live
    std::filesystem::path binary = SYSTEMD_CREDS_BINARY;
    std::filesystem::path host_key = SYSTEMD_HOST_KEY;
    std::chrono::milliseconds timeout{15000};
};

// <state_dir>/credentials.
std::filesystem::path default_credentials_folder();

class SystemdCredsStore : public platform_dispatch::SecureStoreBackend {
  public:
    explicit SystemdCredsStore(SystemdCredsOptions options);

    std::string name() const override { return "systemd_creds"; }
    // True when this process is root, the program runs, the host key (if it
    // exists yet) is readable by root alone, and the folder (if it exists
    // yet) is a real directory of ours that nobody else can enter.
    std::optional<bool> available() override;
    std::optional<std::string> get(const std::string& service, const std::string& entry) override;
    void set(const std::string& service, const std::string& entry,
             const std::string& value) override;
    bool remove(const std::string& service, const std::string& entry) override;

    // Whether the program answers --version within the time bound.
    bool binary_works() const;
    const std::filesystem::path& folder() const { return options_.folder; }

  private:
    std::filesystem::path blob_path(const std::string& credential_name) const;
    void ensure_private_folder() const;

    SystemdCredsOptions options_;
};

}  // namespace quillmarsh::os_linux
