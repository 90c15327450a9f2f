// The operating system's credential store, as the secret store reaches it.
//
// Entries are text addressed by (service, entry). Implementations never put a
// secret value into a log line or an exception message: errors carry a fixed
// kind and, for engineers, a detail that names the entry at most.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/backends/backend.h"

namespace quillmarsh::platform_dispatch {

enum class SecureStoreErrorKind {
    Unavailable,   // the store does not answer
    Locked,        // the store answers but will not open the entry
    Denied,        // the operating system refused access
    TimedOut,      // the store did not answer in time
    Corrupt,       // an entry exists but cannot be decoded
    Insecure,      // the store's storage is not private to this program
    InvalidName,   // an entry name the store cannot address
    BackendError,  // anything else the store reported
};

// Short fixed words, safe for messages shown to users and written to logs.
const char* secure_store_error_kind_name(SecureStoreErrorKind kind) noexcept;

class SecureStoreError : public std::runtime_error {
  public:
    SecureStoreError(SecureStoreErrorKind kind, const std::string& detail)
        : std::runtime_error(detail), kind_(kind) {}
    SecureStoreErrorKind kind() const noexcept { return kind_; }
    const char* kind_name() const noexcept { return secure_store_error_kind_name(kind_); }

  private:
    SecureStoreErrorKind kind_;
};

class SecureStoreBackend : public Backend {
  public:
    // The selected store, such as "secret_service" or "systemd_creds". May
    // raise when the store cannot say what it is.
    virtual std::string name() const = 0;

    // Whether this store may be trusted with a credential that lives for
    // months: false for any store that would keep it unencrypted or readable
    // by others. nullopt: this store gives no verdict. May raise.
    virtual std::optional<bool> available() = 0;

    // nullopt when the entry does not exist. Raises SecureStoreError.
    virtual std::optional<std::string> get(const std::string& service,
                                           const std::string& entry) = 0;
    // Creates or replaces the entry. Raises SecureStoreError.
    virtual void set(const std::string& service, const std::string& entry,
                     const std::string& value) = 0;
    // True when an entry was removed, false when there was none. Raises
    // SecureStoreError.
    virtual bool remove(const std::string& service, const std::string& entry) = 0;
};

}  // namespace quillmarsh::platform_dispatch
