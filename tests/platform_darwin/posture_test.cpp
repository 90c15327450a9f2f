/*
 * Checks how a Mac's security posture is worked out from the text that system commands print. The
 * parsers are tried first on literal output, where a missing value means "cannot tell" and is kept
 * apart from false. Then DarwinPosture runs over FakeMac, whose sources() hands it closures that
 * answer from a table and record what was asked, so the tests can also prove that a command was
 * not run. The last test uses the real command runner on ordinary programs. A FakeMac has to
 * outlive the posture built from it, since the closures point back to it.
 */
#include "platform/darwin/posture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace mac = quillmarsh::os_darwin;
using quillmarsh::Json;
using OptBool = std::optional<bool>;
using OptText = std::optional<std::string>;

namespace {

// The "FileVault is" line decides and letter case does not matter. Progress lines give no verdict:
// encryption at 43.1 percent with no status line is unknown, and with "Off" beside it the answer
// is still false.
TEST(DarwinParsers, FileVault) {
    const std::vector<std::pair<OptText, OptBool>> cases = {
        {"FileVault is On.\n", true},
        {"FileVault is Off.\n", false},
        {"FILEVAULT IS ON", true},
        {"FileVault is On.\nDeferred enablement appears to be active for user 'kim'.\n", true},
        {"Encryption in progress: Percent completed = 43.1\nFileVault is Off, but will be "
         "enabled after the next restart.\n",
         false},
        {"FileVault is Off.\nDecryption in progress: Percent completed = 12.0\n", false},
        {"Encryption in progress: Percent completed = 43.1\n", std::nullopt},
        {"", std::nullopt},
        {"Error: This command requires root.", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // A null input is printed as "<null>", so a failure on it can be told from one on the empty
    // string.
    for (const auto& [text, verdict] : cases)
        EXPECT_EQ(mac::parse_filevault(text), verdict) << text.value_or("<null>");
}

// True means the printed list is empty, so no update is waiting; one entry of either shape makes
// it false. A key that does not exist is unknown, not up to date, and so is a dictionary in place
// of a list.
TEST(DarwinParsers, RecommendedUpdates) {
    const std::vector<std::pair<OptText, OptBool>> cases = {
        {"(\n)\n", true},
        {"(\n\n    \n)", true},
        {"()", true},
        {"  (  ", true},  // a leading "(" with only white space after it
        {"(\n        {\n        \"Display Name\" = \"macOS Sonoma 14.4.1\";\n"
         "        \"Display Version\" = \"14.4.1\";\n        Identifier = \"MSU_UPDATE\";\n"
         "    }\n)\n",
         false},
        {"(\n    \"Safari 17.4\"\n)", false},
        {"The domain/default pair of (/Library/Preferences/com.apple.SoftwareUpdate, "
         "RecommendedUpdates) does not exist\n",
         std::nullopt},
        {"{\n}\n", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, verdict] : cases)
        EXPECT_EQ(mac::parse_recommended_updates(text), verdict) << text.value_or("<null>");
}

// Surrounding white space is dropped, so " 0 \n" is false. Anything but 0 or 1, such as "2" or the
// word "true", is unknown and not guessed at.
TEST(DarwinParsers, AskForPassword) {
    const std::vector<std::pair<OptText, OptBool>> cases = {
        {"1\n", true},
        {"1", true},
        {" 0 \n", false},
        {"2\n", std::nullopt},
        {"", std::nullopt},
        {"true", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& [text, verdict] : cases)
        EXPECT_EQ(mac::parse_ask_for_password(text), verdict) << text.value_or("<null>");
}

// A Mac described by what each command prints (absent: the command fails).
struct FakeMac {
    // Looked up by the whole argument list: a command that differs in one argument is not found
    // and counts as failed.
    std::map<std::vector<std::string>, std::string> outputs;
    std::vector<std::string> existing_paths;
    OptText me = "kim";
    OptText kernel_version;
    std::vector<std::vector<std::string>> ran;

    // The closures hold a pointer to this object and read its fields when called. A change made to
    // the FakeMac later is therefore seen by a posture that already exists, and a copy of the
    // FakeMac is not what they look at.
    mac::Sources sources() {
        mac::Sources s;
        s.run = [this](const std::vector<std::string>& argv) -> OptText {
            // Recorded before the lookup, so asked() also sees commands that failed.
            ran.push_back(argv);
            auto it = outputs.find(argv);
            if (it == outputs.end()) return std::nullopt;
            return it->second;
        };
        s.path_exists = [this](const std::string& path) {
            return std::find(existing_paths.begin(), existing_paths.end(), path) !=
                   existing_paths.end();
        };
        s.process_user = [this] { return me; };
        s.reported_product_version = [this] { return kernel_version; };
        return s;
    }
    bool asked(const std::vector<std::string>& argv) const {
        return std::find(ran.begin(), ran.end(), argv) != ran.end();
    }
};

FakeMac managed_mac() {
    FakeMac m;
    m.outputs[mac::FILEVAULT_ARGV] = "FileVault is On.\n";
    m.outputs[mac::VERSION_ARGV] = "14.4.1\n";
    m.outputs[mac::RECOMMENDED_UPDATES_ARGV] = "(\n)\n";
    m.outputs[mac::CONSOLE_USER_ARGV] = "kim\n";
    m.outputs[mac::ASK_FOR_PASSWORD_ARGV] = "1\n";
    m.existing_paths = {"/System/Library/CoreServices/XProtect.bundle"};
    return m;
}

// Compares the whole document, so an extra or missing key fails too. XProtect being there shows up
// under "raw" alone; the two antivirus signals stay null.
TEST(DarwinCollect, AManagedMacSeenByItsOwnUser) {
    FakeMac m = managed_mac();
    const Json signals = mac::DarwinPosture(m.sources()).collect();
    EXPECT_EQ(signals, Json::parse(R"({
        "disk_encrypted": true, "screen_lock": true, "os_version": "14.4.1",
        "os_patch_ok": true, "av_present": null, "av_healthy": null,
        "raw": {"collector": "darwin", "product_version": "14.4.1", "xprotect_present": true,
                "console_user_known": true, "filevault_checked": true}})"));
}

// The preference is read when the process runs as the person at the console. Otherwise the answer
// would describe the wrong account, so the lock is unknown and the command is never started.
TEST(DarwinCollect, RootWithSomeoneElseAtTheConsoleDoesNotReadPreferences) {
    FakeMac m = managed_mac();
    m.me = "root";
    mac::DarwinPosture posture(m.sources());
    EXPECT_EQ(posture.screen_lock(), std::nullopt);
    EXPECT_FALSE(m.asked(mac::ASK_FOR_PASSWORD_ARGV));

    m.me = std::nullopt;  // this process's user cannot be told
    EXPECT_EQ(posture.screen_lock(), std::nullopt);
    // Now the process user is known but the console user is not, which must end in the same way.
    m.outputs.erase(mac::CONSOLE_USER_ARGV);
    m.me = "kim";
    EXPECT_EQ(posture.screen_lock(), std::nullopt);
    // `ran` is never cleared, so this one check covers all three calls above.
    EXPECT_FALSE(m.asked(mac::ASK_FOR_PASSWORD_ARGV));
}

TEST(DarwinCollect, FailingCommandsCostOnlyTheirOwnSignal) {
    FakeMac m;
    m.kernel_version = "13.6";
    // The command succeeds but prints only white space, which has to count as no known console
    // user.
    m.outputs[mac::CONSOLE_USER_ARGV] = "  \n";
    const Json signals = mac::DarwinPosture(m.sources()).collect();
    EXPECT_TRUE(signals["disk_encrypted"].is_null());
    EXPECT_TRUE(signals["screen_lock"].is_null());
    EXPECT_TRUE(signals["os_patch_ok"].is_null());  // the key is missing
    EXPECT_EQ(signals["os_version"], "13.6");       // from the kernel
    EXPECT_TRUE(signals["av_present"].is_null());
    EXPECT_EQ(signals["raw"]["xprotect_present"], false);
    EXPECT_EQ(signals["raw"]["console_user_known"], false);
    // Tells a FileVault command that failed from one that ran and answered "Off".
    EXPECT_EQ(signals["raw"]["filevault_checked"], false);

    m.kernel_version.reset();
    // A version command that prints a bare newline gives null, not an empty string. The kernel's
    // value is cleared first, as it would otherwise fill the gap.
    m.outputs[mac::VERSION_ARGV] = "\n";
    EXPECT_TRUE(mac::DarwinPosture(m.sources()).collect()["os_version"].is_null());
}

// Exceptions thrown by the sources themselves must stop inside collect(). Signals that depend on
// them become null, and a path that cannot be examined counts as absent.
TEST(DarwinCollect, NeverRaises) {
    FakeMac m = managed_mac();
    auto sources = m.sources();
    sources.run = [](const std::vector<std::string>&) -> OptText {
        throw std::runtime_error("spawn table full");
    };
    sources.path_exists = [](const std::string&) -> bool { throw std::runtime_error("EIO"); };
    const Json signals = mac::DarwinPosture(sources).collect();
    EXPECT_TRUE(signals["disk_encrypted"].is_null());
    EXPECT_TRUE(signals["os_version"].is_null());
    EXPECT_EQ(signals["raw"]["xprotect_present"], false);
}

// The real runner on this machine's own programs: everything but the macOS
// tools themselves.
TEST(DarwinRunCommand, OutputOnlyForAProgramThatSucceeds) {
    // Output comes back as printed, final newline included; trimming is left to the parsers.
    EXPECT_EQ(mac::run_command({"echo", "FileVault is On."}), OptText("FileVault is On.\n"));
    EXPECT_EQ(mac::run_command({"false"}), std::nullopt);
    EXPECT_EQ(mac::run_command({"fdesetup-does-not-exist-here", "status"}), std::nullopt);
    // The program would succeed after five seconds, so the 200 ms limit is what turns this into no
    // answer.
    EXPECT_EQ(mac::run_command({"sleep", "5"}, std::chrono::milliseconds(200)), std::nullopt);
    // An empty argument list names no program and is a plain failure, not an exception.
    EXPECT_EQ(mac::run_command({}), std::nullopt);
    // Arguments reach the program untouched: no shell is involved.
    EXPECT_EQ(mac::run_command({"echo", "$(id) `id` ; id"}), OptText("$(id) `id` ; id\n"));
}

}  // namespace
