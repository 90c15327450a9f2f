/*
 * Turns raw system readings into yes, no or unknown answers and gathers them into one JSON report.
 * Each reading comes through a function in Sources and goes to a decider that touches nothing but
 * its arguments. collect runs the probes one by one behind a guard, so a failing probe costs its
 * own answer and leaves the others standing. Unknown travels as an empty optional and becomes JSON
 * null only when the report is built. The probes share nothing but the sources, so their order
 * does not affect the result.
 */
#include "platform/windows/posture.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <exception>
#include <utility>

#include "platform/backends/posture_probe.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::os_windows {

namespace {

using text::lower;
using text::trim;
using text::upper;

log_router::Logger posture_logger() {
    return log_router::get_logger("posture", "windows");
}

// Makes drive spellings comparable: "c:\" and "C:" both become "C:".
std::string drive_key(std::string letter) {
    while (!letter.empty() && letter.back() == '\\') letter.pop_back();
    return upper(letter);
}

// A registry value as the text it reads as; nullopt for a value that has
// none.
std::optional<std::string> as_text(const Json& value) {
    // Registry data may arrive as text or as a number, so both are reduced to text here and flag
    // needs only one comparison. Null, fractions, arrays and objects have no text form.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    return std::nullopt;
}

// Three outcomes: a recognised word gives true or false, and a missing, unreadable or unexpected
// value gives none. The number 1 and the text " Yes " both read as true, while 2 reads as none.
std::optional<bool> flag(const Json& values, const char* name) {
    if (!values.contains(name)) return std::nullopt;
    auto text = as_text(values[name]);
    if (!text) return std::nullopt;
    const std::string word = lower(trim(*text));
    if (word == "1" || word == "true" || word == "yes") return true;
    if (word == "0" || word == "false" || word == "no") return false;
    return std::nullopt;
}

std::optional<long long> as_integer(const Json& value) {
    if (value.is_number_integer()) {
        // An unsigned value above LLONG_MAX would turn negative when read as signed, and a huge
        // timeout would then look like a disabled one. It is capped instead.
        if (value.is_number_unsigned() &&
            value.get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
            return LLONG_MAX;
        return value.get<long long>();
    }
    if (!value.is_string()) return std::nullopt;
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    std::size_t i = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    // strtoll alone would accept "600abc" as 600, so every character after an optional sign must
    // be a digit before it is called.
    for (std::size_t j = i; j < text.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
    long long number = std::strtoll(text.c_str(), nullptr, 10);
    // Out of range saturates with the right sign, which decides the same way.
    return number;
}

Json optional_json(const std::optional<bool>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Runs one probe under guarded_probe, handing it the fallback value for that signal. Because this
// is noexcept, an exception escaping from here would end the process and never reach the catch in
// collect.
template <class T, class F>
T guarded(const char* name, T fallback, F&& probe) noexcept {
    return platform_dispatch::guarded_probe(posture_logger(), name, std::move(fallback),
                                            std::forward<F>(probe));
}

}  // namespace

std::optional<bool> bitlocker_verdict(const Json& rows, const std::string& system_drive) {
    if (!rows.is_array()) return std::nullopt;
    const std::string wanted = drive_key(system_drive);
    for (const auto& row : rows) {
        if (!row.is_object() || !row.contains("DriveLetter") || !row["DriveLetter"].is_string())
            continue;
        // Other drives are passed over, but the first row that matches ends the search, even if
        // its status is missing or unreadable. For "C:", a D: row with status 1 has no influence.
        if (drive_key(row["DriveLetter"].get<std::string>()) != wanted) continue;
        // A missing status becomes a null Json, which fails the integer test below and so gives no
        // verdict.
        const Json& status = row.contains("ProtectionStatus") ? row["ProtectionStatus"] : Json();
        if (status.is_number_integer()) {
            if (status.get<long long>() == PROTECTION_ON) return true;
            if (status.get<long long>() == PROTECTION_OFF) return false;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// The pair is (present, healthy). A poor or snoozed state still proves that a product is there, so
// only the second half turns false.
AvPair av_from_health(std::optional<long long> health) {
    if (!health) return {std::nullopt, std::nullopt};
    switch (*health) {
        case win32::WSC_SECURITY_PROVIDER_HEALTH_GOOD:
            return {true, true};
        case win32::WSC_SECURITY_PROVIDER_HEALTH_POOR:
        case win32::WSC_SECURITY_PROVIDER_HEALTH_SNOOZE:
            return {true, false};
        default:
            return {std::nullopt, std::nullopt};
    }
}

std::optional<bool> patch_verdict(const Json& pending) {
    if (!pending.is_number_integer()) return std::nullopt;
    // Unsigned counts are read as unsigned so that no value is changed by a conversion before the
    // comparison. 0 gives true, 3 gives false.
    if (pending.is_number_unsigned()) return pending.get<unsigned long long>() == 0;
    return pending.get<long long>() == 0;
}

std::optional<bool> screen_lock_from_policy(const Json& values) {
    if (!values.is_object() || values.empty()) return std::nullopt;
    if (!values.contains("ScreenSaveActive") && !values.contains("ScreenSaverIsSecure"))
        return std::nullopt;
    const auto active = flag(values, "ScreenSaveActive");
    const auto secure = flag(values, "ScreenSaverIsSecure");
    // One flag that is clearly off settles the matter even when the other is missing, so this must
    // come before the test for missing flags. Active "0" alone gives false; active "1" alone gives
    // none.
    if ((active && !*active) || (secure && !*secure)) return false;
    if (!active || !secure) return std::nullopt;
    if (values.contains("ScreenSaveTimeOut")) {
        // With both flags on, a timeout of "600" gives true and "0" gives false. An absent or
        // unreadable timeout does not change the verdict.
        if (auto timeout = as_integer(values["ScreenSaveTimeOut"]); timeout && *timeout <= 0)
            return false;
    }
    return true;
}

Sources system_sources() {
    Sources sources;
    sources.available = [] { return win32::available(); };
    sources.wmi_query = [](const std::string& ns, const std::string& query) {
        return win32::wmi_query(ns, query);
    };
    sources.security_center_av_health = [] { return win32::security_center_av_health(); };
    sources.windows_update_pending_count = [] { return win32::windows_update_pending_count(); };
    sources.os_version = [] { return win32::os_version_string(); };
    sources.registry_values = [](win32::RegistryRoot root, const std::string& key,
                                 const std::vector<std::string>& names) {
        return win32::registry_values(root, key, names);
    };
    sources.environment = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null. The value is copied because the pointer refers to the environment's own storage.
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
    return sources;
}

WindowsPosture::WindowsPosture(Sources sources) : sources_(std::move(sources)) {}

std::string WindowsPosture::system_drive() {
    // The environment source may be left unset, and calling an empty std::function throws, so it
    // is tested first. An unset or empty variable falls back to "C:".
    auto drive = sources_.environment ? sources_.environment("SystemDrive") : std::nullopt;
    return drive && !drive->empty() ? *drive : std::string("C:");
}

std::optional<bool> WindowsPosture::disk_encrypted() {
    // The numeric WMI status, never the command-line tool: its output is in
    // the system language.
    if (!sources_.available()) return std::nullopt;
    return bitlocker_verdict(sources_.wmi_query(ENCRYPTION_WMI_NAMESPACE, ENCRYPTION_QUERY),
                             system_drive());
}

AvPair WindowsPosture::antivirus() {
    if (!sources_.available()) return {std::nullopt, std::nullopt};
    auto health = sources_.security_center_av_health();
    return av_from_health(health ? std::optional<long long>(*health) : std::nullopt);
}

Json WindowsPosture::pending_updates() {
    // Null here means unknown, which patch_verdict keeps apart from a count of 0. The update
    // search raises on failure, and that must not be read as no updates pending.
    if (!sources_.available() || !sources_.windows_update_pending_count) return nullptr;
    try {
        return sources_.windows_update_pending_count();
    } catch (const std::exception& error) {
        posture_logger()->debug("Windows Update search failed: {}", error.what());
    } catch (...) {
        posture_logger()->debug("Windows Update search failed");
    }
    return nullptr;
}

std::optional<std::string> WindowsPosture::os_version() {
    if (!sources_.available()) return std::nullopt;
    return sources_.os_version();
}

Json WindowsPosture::read_screen_saver(win32::RegistryRoot root, const char* key) {
    if (!sources_.available()) return nullptr;
    Json values = sources_.registry_values(root, key, SCREEN_SAVER_VALUES);
    // An empty result is turned into null, so callers see one form for "nothing configured".
    if (!values.is_object() || values.empty()) return nullptr;
    return values;
}

Json WindowsPosture::read_screen_lock_policy() {
    return read_screen_saver(win32::RegistryRoot::LocalMachine, SCREEN_SAVER_POLICY_KEY);
}

Json WindowsPosture::read_screen_lock_preference() {
    return read_screen_saver(win32::RegistryRoot::CurrentUser, SCREEN_SAVER_USER_KEY);
}

std::optional<bool> WindowsPosture::screen_lock() {
    return screen_lock_from_policy(read_screen_lock_policy());
}

std::optional<bool> WindowsPosture::screen_lock_for_current_user() {
    // Machine policy outranks the user's preference.
    if (auto policy = screen_lock()) return policy;
    return screen_lock_from_policy(read_screen_lock_preference());
}

Json WindowsPosture::collect() noexcept {
    try {
        const AvPair av = guarded("antivirus", AvPair{}, [this] { return antivirus(); });
        const Json pending =
            guarded("pending_updates", Json(nullptr), [this] { return pending_updates(); });
        const auto disk =
            guarded("disk_encrypted", std::optional<bool>(), [this] { return disk_encrypted(); });
        const auto version =
            guarded("os_version", std::optional<std::string>(), [this] { return os_version(); });
        const auto lock =
            guarded("screen_lock", std::optional<bool>(), [this] { return screen_lock(); });
        const bool wmi = guarded("available", false, [this] { return sources_.available(); });

        Json out = Json::object();
        out["disk_encrypted"] = optional_json(disk);
        out["av_present"] = optional_json(av.first);
        // An antivirus known to be absent is reported as unhealthy, not unknown. In the other
        // cases the health reading is passed on as it is.
        out["av_healthy"] = (av.first && !*av.first) ? Json(false) : optional_json(av.second);
        out["os_version"] = optional_json(version);
        out["os_patch_ok"] = optional_json(patch_verdict(pending));
        out["screen_lock"] = optional_json(lock);
        Json raw = Json::object();
        raw["collector"] = "windows";
        raw["windows_version"] = optional_json(version);
        // Only the number of updates, never their titles.
        raw["pending_updates"] = pending;
        raw["patch_source"] = "windows-update-agent";
        raw["screen_lock_source"] = "hklm-policy";
        raw["wmi_available"] = wmi;
        out["raw"] = std::move(raw);
        // Building the JSON can itself throw, for instance when memory runs out. The catch below
        // then returns an empty object, as this function is noexcept.
        return out;
    } catch (...) {
        return Json::object();
    }
}

}  // namespace quillmarsh::os_windows
