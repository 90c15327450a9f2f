// The agent's three credentials: the device credential, the WireGuard private
// key and the sign-in session token.
//
// A read takes the environment first (QUILLMARSH_AGENT_<ENTRY>), then the
// operating system's credential store, then refuses. There is no plain-file
// fallback: one would quietly succeed on a machine whose store is broken and
// leave a year-long credential in a file that backups copy off the machine.
// Writes are refused to a store that would keep secrets in plain form.
//
// No secret value is ever logged or put into a message; messages name the
// entry only. The module holds no state: concurrent access to one entry is
// serialised, if at all, by the credential store.
//
// Declared here for every program; implemented by the platform layer
// (platform/secrets.cpp, target qm_secrets), which owns the stores.
#pragma once

#include <optional>
#include <string>

namespace quillmarsh::secrets {

inline constexpr const char* SERVICE_NAME = "quillmarsh-agent";
inline constexpr const char* ENV_PREFIX = "QUILLMARSH_AGENT_";
inline constexpr const char* DEVICE_TOKEN = "device_token";
inline constexpr const char* WG_PRIVATE_KEY = "wg_private_key";
inline constexpr const char* LOGIN_SESSION_TOKEN = "login_session_token";

inline constexpr const char* UNREADABLE_REASON =
    "This device's credentials can't be read. Sign in again to re-enroll.";
inline constexpr const char* NOT_ENROLLED_REASON = "This device isn't enrolled yet.";
inline constexpr const char* NO_STORE_REASON =
    "Quillmarsh can't store this device's credentials securely on this system.";
inline constexpr const char* UNFIT_STORE_REASON =
    "Quillmarsh can't store this device's credentials securely on this system. The password "
    "store available here would save them unencrypted.";
inline constexpr const char* WRITE_FAILED_REASON =
    "Quillmarsh couldn't save this device's credentials securely.";

// The environment variable that may supply an entry: ENV_PREFIX followed by
// the entry name in upper case.
std::string env_var_for(const std::string& name);

// The secret, from the environment or the store. Absent: raises
// SecretUnavailable when required, else nullopt. A store error raises
// SecretUnavailable whether or not the entry is required.
std::optional<std::string> get_secret(const std::string& name, bool required = true);

// Stores the secret; raises SecretUnavailable when the value is empty, there
// is no store, the store is not fit to hold a credential, or the write fails.
// The environment is never written.
void set_secret(const std::string& name, const std::string& value);

// True when the store removed an entry; false when there is no store, nothing
// to remove, or the store failed. Never raises. The environment is untouched.
bool delete_secret(const std::string& name) noexcept;

// Whether some credential store is usable at all (for set-up screens).
bool store_available() noexcept;

// Whether the store may be trusted with a credential that lives for months
// (what writes and enrolment ask).
bool strict_store_available() noexcept;

}  // namespace quillmarsh::secrets
