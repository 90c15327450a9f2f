// Which security facts this Windows machine can establish: disk encryption,
// antivirus presence and health, the operating-system version, patch
// currency and the screen lock. Only reads, never raises, never guesses.
//
// A signal whose source gives no answer is null. The broker treats null as
// failing, which costs the user one failed check; a wrong true could grant
// access the device should not have. Wherever there is doubt: null.
//
// The deciders are pure. The collector reaches the system only through
// `Sources` (by default the Win32 bindings), so everything but the system
// calls is tested on any platform.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/backends/posture.h"
#include "platform/windows/win32.h"
#include "utils/json.h"

namespace quillmarsh::os_windows {

inline constexpr int PROTECTION_OFF = 0;
inline constexpr int PROTECTION_ON = 1;
inline constexpr int PROTECTION_UNKNOWN = 2;
inline constexpr const char* ENCRYPTION_WMI_NAMESPACE =
    "root\\CIMV2\\Security\\MicrosoftVolumeEncryption";
inline constexpr const char* ENCRYPTION_QUERY =
    "SELECT DriveLetter, ProtectionStatus FROM Win32_EncryptableVolume";
inline constexpr const char* SCREEN_SAVER_POLICY_KEY =
    "SOFTWARE\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop";
inline constexpr const char* SCREEN_SAVER_USER_KEY = "Control Panel\\Desktop";
inline const std::vector<std::string> SCREEN_SAVER_VALUES = {
    "ScreenSaveActive", "ScreenSaverIsSecure", "ScreenSaveTimeOut"};

using AvPair = std::pair<std::optional<bool>, std::optional<bool>>;  // (present, healthy)

// BitLocker protection of the system drive from Win32_EncryptableVolume
// rows: only the system drive's first row decides (1 true, 0 false, else
// null); letters compared upper-cased without trailing backslashes; no
// matching row, or no rows at all (null), gives null.
std::optional<bool> bitlocker_verdict(const Json& rows, const std::string& system_drive);
// Security Center health: GOOD (true, true); POOR, SNOOZE (true, false);
// NOTMONITORED, null or anything else (null, null) — NOTMONITORED is also
// what a policy that switched monitoring off reports, so it says nothing.
AvPair av_from_health(std::optional<long long> health);
// Pending update count: 0 true, any other integer false, null or a
// non-integer null.
std::optional<bool> patch_verdict(const Json& pending);
// Screen-saver values (a map of the three names; text or numbers): both the
// screen saver and its password must be on, and a readable timeout must be
// positive. No decision without both flags (null).
std::optional<bool> screen_lock_from_policy(const Json& values);

// Everything the collector asks of the system.
struct Sources {
    std::function<bool()> available;
    std::function<Json(const std::string& wmi_namespace, const std::string& query)> wmi_query;
    std::function<std::optional<int>()> security_center_av_health;
    std::function<long long()> windows_update_pending_count;  // raises on failure
    std::function<std::optional<std::string>()> os_version;
    std::function<Json(win32::RegistryRoot, const std::string& key,
                       const std::vector<std::string>& names)>
        registry_values;
    std::function<std::optional<std::string>(const std::string& name)> environment;
};

// The Win32 bindings and the process environment.
Sources system_sources();

class WindowsPosture : public platform_dispatch::PostureBackend {
  public:
    explicit WindowsPosture(Sources sources = system_sources());

    // `disk_encrypted`, `av_present`, `av_healthy`, `os_version`,
    // `os_patch_ok`, `screen_lock` (each possibly null) and `raw`.
    Json collect() noexcept override;

    std::optional<bool> disk_encrypted();
    AvPair antivirus();
    // The count, or null (logged at debug "Windows Update search failed").
    Json pending_updates();
    std::optional<std::string> os_version();
    // The three values from the machine policy (HKLM) or the calling
    // user's own settings (HKCU); null when the key or every value is
    // missing, or off Windows.
    Json read_screen_lock_policy();
    Json read_screen_lock_preference();
    // The machine policy only: the service runs as LocalSystem and cannot see
    // the signed-in user's hive.
    std::optional<bool> screen_lock();
    // The policy when it decides, else the calling account's own setting;
    // meant for the user's own process only.
    std::optional<bool> screen_lock_for_current_user();

  private:
    Json read_screen_saver(win32::RegistryRoot root, const char* key);
    std::string system_drive();

    Sources sources_;
};

}  // namespace quillmarsh::os_windows
