/*
 * Checks how Windows readings become posture signals, without touching the system. The first group
 * feeds values straight into the deciding functions, where a reading that cannot be interpreted
 * must give no verdict rather than a false one. The second group runs the whole collector against
 * FakeWindows, which supplies every source from plain fields and logs the WMI and registry
 * requests. Those tests change a field, collect, and compare the signals or the log. Because the
 * sources read the fields at call time, a test can also alter the machine between two calls on the
 * same collector.
 */
#include "platform/windows/posture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace win = quillmarsh::os_windows;
namespace w32 = quillmarsh::os_windows::win32;
using quillmarsh::Json;

namespace {

using OptBool = std::optional<bool>;

// The status is a Json value and not an int, so that cases can pass text or an unexpected number
// as well.
Json row(const std::string& letter, Json status) {
    return Json{{"DriveLetter", letter}, {"ProtectionStatus", std::move(status)}};
}

// Only the number 1 gives true and only 0 gives false, and only for the drive asked about. With
// rows D:=1 and C:=0 and drive "C:", the D: row is passed over and the verdict is false. With D:=1
// alone there is no verdict, since a protected data drive says nothing about the system drive.
TEST(WindowsPostureDeciders, BitLockerCountsOnlyTheSystemDrive) {
    struct Case {
        const char* name;
        Json rows;
        std::string drive;
        OptBool verdict;
    };
    const std::vector<Case> cases = {
        {"system drive protected", Json::array({row("C:", 1)}), "C:", true},
        {"system drive off", Json::array({row("C:", 0)}), "C:", false},
        {"data drive protected, system not", Json::array({row("D:", 1), row("C:", 0)}),
         "C:", false},
        {"only a data drive protected", Json::array({row("D:", 1)}), "C:", std::nullopt},
        {"status unknown", Json::array({row("C:", 2)}), "C:", std::nullopt},
        {"status as text", Json::array({row("C:", "1")}), "C:", std::nullopt},
        {"status missing", Json::array({Json{{"DriveLetter", "C:"}}}), "C:", std::nullopt},
        {"case and backslash", Json::array({row("e:\\", 1)}), "E:", true},
        {"first matching row decides", Json::array({row("C:", 0), row("C:", 1)}), "C:", false},
        {"wmi unreachable", Json(nullptr), "C:", std::nullopt},
        {"nothing matched", Json::array(), "C:", std::nullopt},
        {"row without a letter", Json::array({Json{{"ProtectionStatus", 1}}}), "C:", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win::bitlocker_verdict(c.rows, c.drive), c.verdict) << c.name;
}

// The pair is (present, healthy). 0 gives both, 2 and 3 mean present but not healthy, and any
// other value or none leaves both unknown, so an unmonitored machine is not reported as having no
// antivirus.
TEST(WindowsPostureDeciders, SecurityCenterHealth) {
    const std::vector<std::pair<std::optional<long long>, win::AvPair>> cases = {
        {0, {true, true}},
        {1, {std::nullopt, std::nullopt}},  // NOTMONITORED says nothing
        {2, {true, false}},
        {3, {true, false}},
        {4, {std::nullopt, std::nullopt}},
        {-1, {std::nullopt, std::nullopt}},
        {std::nullopt, {std::nullopt, std::nullopt}},
    };
    // -99 only marks "no value" in the failure message and is never passed to the function.
    for (const auto& [health, pair] : cases)
        EXPECT_EQ(win::av_from_health(health), pair) << (health ? *health : -99);
}

TEST(WindowsPostureDeciders, PendingCounts) {
    EXPECT_EQ(win::patch_verdict(Json(0)), OptBool(true));
    EXPECT_EQ(win::patch_verdict(Json(3)), OptBool(false));
    // Json keeps signed and unsigned integers as different types, and both have to count as
    // integers.
    EXPECT_EQ(win::patch_verdict(Json(0u)), OptBool(true));
    EXPECT_EQ(win::patch_verdict(Json(nullptr)), std::nullopt);
    EXPECT_EQ(win::patch_verdict(Json("0")), std::nullopt);
    // A floating zero and false are refused although they equal 0 in C++; accepting them would
    // turn a wrongly typed reading into "fully patched".
    EXPECT_EQ(win::patch_verdict(Json(0.0)), std::nullopt);
    EXPECT_EQ(win::patch_verdict(Json(false)), std::nullopt);
}

TEST(WindowsPostureDeciders, ScreenSaverPolicyValues) {
    struct Case {
        const char* name;
        Json values;
        OptBool verdict;
    };
    // The order of the rules shows in the mixed cases. A flag that reads as off gives false even
    // if the other is absent or unreadable; otherwise both flags must be readable, or there is no
    // verdict. With both on, a timeout of zero or less gives false, and one that cannot be read,
    // such as "ten", leaves the result true.
    const std::vector<Case> cases = {
        {"no values", Json(nullptr), std::nullopt},
        {"empty key", Json::object(), std::nullopt},
        {"on and secure", Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}}, true},
        {"numbers from DWORD values", Json{{"ScreenSaveActive", 1}, {"ScreenSaverIsSecure", 1}},
         true},
        {"words, padded and mixed case",
         Json{{"ScreenSaveActive", " Yes "}, {"ScreenSaverIsSecure", "TRUE"}}, true},
        {"timeout zero",
         Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}, {"ScreenSaveTimeOut", "0"}},
         false},
        {"timeout negative number",
         Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}, {"ScreenSaveTimeOut", -5}},
         false},
        {"timeout positive",
         Json{
             {"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}, {"ScreenSaveTimeOut", "600"}},
         true},
        {"timeout unreadable is ignored",
         Json{
             {"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}, {"ScreenSaveTimeOut", "ten"}},
         true},
        {"only a timeout", Json{{"ScreenSaveTimeOut", "600"}}, std::nullopt},
        {"secure flag absent", Json{{"ScreenSaveActive", "1"}}, std::nullopt},
        {"saver off, secure absent", Json{{"ScreenSaveActive", "0"}}, false},
        {"saver on, not secure", Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "no"}},
         false},
        {"unreadable flag", Json{{"ScreenSaveActive", "maybe"}, {"ScreenSaverIsSecure", "1"}},
         std::nullopt},
        {"off beats unreadable", Json{{"ScreenSaveActive", "maybe"}, {"ScreenSaverIsSecure", "0"}},
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(win::screen_lock_from_policy(c.values), c.verdict) << c.name;
}

// A machine described by values, reached through the collector's sources.
struct FakeWindows {
    // The defaults describe a machine with a protected C:, healthy antivirus and no pending
    // updates, so a test sets only what it is about. The screen lock is the exception: with no
    // policy set, it has no verdict.
    bool available = true;
    Json bitlocker_rows = Json::array({row("C:", 1)});
    std::optional<int> health = 0;
    std::optional<long long> pending = 0;  // nullopt: the search fails
    std::optional<std::string> version = "10.0.19045";
    Json policy = nullptr;      // HKLM policy values
    Json preference = nullptr;  // HKCU values
    std::map<std::string, std::string> env;
    std::vector<std::string> asked;

    // The lambdas hold a pointer to this object, so it must outlive the Sources and any collector
    // built from them.
    win::Sources sources() {
        win::Sources s;
        s.available = [this] { return available; };
        s.wmi_query = [this](const std::string& ns, const std::string& query) {
            asked.push_back("wmi " + ns + " " + query);
            return bitlocker_rows;
        };
        s.security_center_av_health = [this] { return health; };
        s.windows_update_pending_count = [this]() -> long long {
            // The real reader reports a failed search by throwing, so the fake does the same
            // instead of returning a special count.
            if (!pending) throw std::runtime_error("0x8024402C");
            return *pending;
        };
        s.os_version = [this] { return version; };
        s.registry_values = [this](w32::RegistryRoot root, const std::string& key,
                                   const std::vector<std::string>& names) {
            // Checked inside the reader, so policy and user reads alike must ask for the same list
            // of names.
            EXPECT_EQ(names, win::SCREEN_SAVER_VALUES);
            asked.push_back(
                std::string(root == w32::RegistryRoot::LocalMachine ? "HKLM\\" : "HKCU\\") + key);
            return root == w32::RegistryRoot::LocalMachine ? policy : preference;
        };
        s.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto it = env.find(name);
            // An unset variable is nullopt, as on a machine without it; the BitLocker check then
            // falls back to C:, which the default row relies on.
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        return s;
    }
};

TEST(WindowsPostureCollect, AHealthyManagedMachine) {
    FakeWindows machine;
    machine.policy =
        Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}, {"ScreenSaveTimeOut", "900"}};
    const Json signals = win::WindowsPosture(machine.sources()).collect();
    // The whole object is compared, so an added, missing or renamed key fails here even when every
    // verdict is right.
    EXPECT_EQ(signals, Json::parse(R"({
        "disk_encrypted": true, "av_present": true, "av_healthy": true,
        "os_version": "10.0.19045", "os_patch_ok": true, "screen_lock": true,
        "raw": {"collector": "windows", "windows_version": "10.0.19045",
                "pending_updates": 0, "patch_source": "windows-update-agent",
                "screen_lock_source": "hklm-policy", "wmi_available": true}})"));
    // The request is looked up anywhere in the log, so the order in which the collector asks its
    // sources stays free.
    EXPECT_NE(std::find(machine.asked.begin(), machine.asked.end(),
                        "wmi root\\CIMV2\\Security\\MicrosoftVolumeEncryption SELECT DriveLetter, "
                        "ProtectionStatus FROM Win32_EncryptableVolume"),
              machine.asked.end());
}

TEST(WindowsPostureCollect, DoubtfulSourcesGiveNull) {
    FakeWindows machine;
    machine.health = 1;              // NOTMONITORED
    machine.pending = std::nullopt;  // the search fails
    // The two drives disagree on purpose. Falling back to C: would give false, so the true
    // expected below can only come from the SystemDrive variable, and it also shows that "E:\"
    // matches "E:".
    machine.bitlocker_rows = Json::array({row("C:", 0), row("E:\\", 1)});
    machine.env["SystemDrive"] = "E:";
    const Json signals = win::WindowsPosture(machine.sources()).collect();
    EXPECT_TRUE(signals["av_present"].is_null());
    EXPECT_TRUE(signals["av_healthy"].is_null());
    EXPECT_TRUE(signals["os_patch_ok"].is_null());
    EXPECT_TRUE(signals["raw"]["pending_updates"].is_null());
    EXPECT_EQ(signals["disk_encrypted"], true);     // E: is the system drive here
    EXPECT_TRUE(signals["screen_lock"].is_null());  // no policy key
}

TEST(WindowsPostureCollect, PendingUpdatesDecidePatchCurrency) {
    // Covers zero, some and a failed search. The last must give null for both the verdict and the
    // raw count, not a count of 0 that would read as up to date.
    for (auto [pending, verdict] : {std::pair{std::optional<long long>(0), Json(true)},
                                    std::pair{std::optional<long long>(3), Json(false)},
                                    std::pair{std::optional<long long>(), Json(nullptr)}}) {
        FakeWindows machine;
        machine.pending = pending;
        const Json signals = win::WindowsPosture(machine.sources()).collect();
        EXPECT_EQ(signals["os_patch_ok"], verdict);
        EXPECT_EQ(signals["raw"]["pending_updates"], pending ? Json(*pending) : Json(nullptr));
    }
}

TEST(WindowsPostureCollect, ARaisingReaderCostsOnlyItsOwnSignal) {
    FakeWindows machine;
    // Only two readers are replaced in this copy. The others still answer from the machine, which
    // lets the test see that the version and patch signals survive.
    auto sources = machine.sources();
    sources.wmi_query = [](const std::string&, const std::string&) -> Json {
        throw std::runtime_error("COM exploded");
    };
    sources.security_center_av_health = []() -> std::optional<int> {
        throw std::runtime_error("wscapi exploded");
    };
    const Json signals = win::WindowsPosture(sources).collect();
    EXPECT_TRUE(signals["disk_encrypted"].is_null());
    EXPECT_TRUE(signals["av_present"].is_null());
    EXPECT_TRUE(signals["av_healthy"].is_null());
    EXPECT_EQ(signals["os_version"], "10.0.19045");
    EXPECT_EQ(signals["os_patch_ok"], true);
}

TEST(WindowsPostureCollect, WithoutWin32EverySignalIsNull) {
    FakeWindows machine;
    machine.available = false;
    // This policy would give a true screen lock if it were read, so the null below is due to the
    // missing Win32 side and not to an empty registry.
    machine.policy = Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}};
    const Json signals = win::WindowsPosture(machine.sources()).collect();
    for (const char* key :
         {"disk_encrypted", "av_present", "av_healthy", "os_version", "os_patch_ok", "screen_lock"})
        EXPECT_TRUE(signals[key].is_null()) << key;
    EXPECT_EQ(signals["raw"]["wmi_available"], false);
    // The log holds WMI and registry requests, so an empty one shows that neither source was
    // called at all.
    EXPECT_TRUE(machine.asked.empty());
}

TEST(WindowsPostureScreenLock, ServiceReadsPolicyOnlyUserFallsBackToOwnSetting) {
    FakeWindows machine;
    machine.preference = Json{{"ScreenSaveActive", "1"}, {"ScreenSaverIsSecure", "1"}};
    win::WindowsPosture posture(machine.sources());
    EXPECT_EQ(posture.screen_lock(), std::nullopt);
    // The log is compared before the per-user call adds to it. A single HKLM entry proves that
    // screen_lock() did not look at the user's setting even though the policy gave no answer.
    EXPECT_EQ(machine.asked,
              (std::vector<std::string>{"HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows\\Control "
                                        "Panel\\Desktop"}));
    EXPECT_EQ(posture.screen_lock_for_current_user(), OptBool(true));

    // A policy that decides outranks the user's own setting.
    machine.policy = Json{{"ScreenSaveActive", "0"}};
    EXPECT_EQ(posture.screen_lock_for_current_user(), OptBool(false));
    // Policy key present but holding none of the values: no decision there.
    machine.policy = Json::object();
    // A key without any of the values is reported as null, the same as a missing key, and so the
    // user's own setting decides again on the next line.
    EXPECT_EQ(posture.read_screen_lock_policy(), Json(nullptr));
    EXPECT_EQ(posture.screen_lock_for_current_user(), OptBool(true));
}

}  // namespace
