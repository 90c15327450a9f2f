// The freedesktop Secret Service on the user's session bus (GNOME Keyring,
// KWallet, KeePassXC and the like), reached through libsecret, which is
// loaded when a store first connects rather than linked into the programs.
//
// Entries are items of the default collection with the attributes `service`
// and `entry` under the schema "org.quillmarsh.agent.Credential". Every call
// is bounded: a service that does not answer in time is cancelled.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/backends/secure_store.h"

namespace quillmarsh::os_linux {

// The library the Secret Service store loads at run time (by its soname).
inline constexpr const char* SECRET_SERVICE_LIBRARY = "libsecret-1.so.0";

struct SecretServiceOptions {
    std::chrono::milliseconds timeout{10000};
    // Where GNOME Keyring keeps its files; default $XDG_DATA_HOME/keyrings
    // or ~/.local/share/keyrings.
    std::optional<std::filesystem::path> keyrings_dir;
};

class SecretServiceStore : public platform_dispatch::SecureStoreBackend {
  public:
    // Connects to the Secret Service of the session bus named by
    // DBUS_SESSION_BUS_ADDRESS. Null when that variable is unset or empty or
    // no service answers in time.
    static std::shared_ptr<SecretServiceStore> connect(SecretServiceOptions options = {});
    ~SecretServiceStore() override;
    SecretServiceStore(const SecretServiceStore&) = delete;
    SecretServiceStore& operator=(const SecretServiceStore&) = delete;

    std::string name() const override { return "secret_service"; }
    // False when there is no default collection to write to, when the
    // default collection is the in-memory session collection (lost at
    // logout), or when its keyring file is kept in clear text or readable by
    // others.
    std::optional<bool> available() override;
    std::optional<std::string> get(const std::string& service, const std::string& entry) override;
    void set(const std::string& service, const std::string& entry,
             const std::string& value) override;
    bool remove(const std::string& service, const std::string& entry) override;

    std::filesystem::path keyrings_dir() const;

  private:
    struct Impl;
    explicit SecretServiceStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Whether a GNOME Keyring file keeps its items encrypted: the binary format
// starts with a fixed magic; the clear-text format is an ini file.
bool keyring_file_is_encrypted(const std::string& head);

// The keyring id behind a collection object path component, undoing the
// `_XX` escapes of the Secret Service object paths.
std::string unescape_object_path_component(const std::string& component);

}  // namespace quillmarsh::os_linux
