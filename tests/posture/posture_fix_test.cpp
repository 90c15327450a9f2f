// Opening the settings panel that fixes a failed check: the service names a
// fixed pane and asks for it to be opened in the person's session; the
// person's program picks the panel command for the session's desktop and
// starts it. The panels are stand-ins on PATH that record how they were run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "cli.h"
#include "platform/linux/os_settings.h"
#include "platform/linux/settings_pane.h"
#include "support/test_support.h"
#include "utils/constants.h"

namespace fs = std::filesystem;
namespace ol = quillmarsh::os_linux;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

namespace {

// A folder of stand-in panel programs that write their arguments to
// "<name>.ran"; PATH and the desktop pointed at it while it lives.
class StubPanels {
  public:
    StubPanels(const std::vector<std::string>& programs, const std::string& desktop)
        : path_("PATH", dir.path().string()),
          desktop_("XDG_CURRENT_DESKTOP", desktop),
          // Run with sudo, nothing would start: the tests' panels must.
          sudo_("SUDO_UID", std::nullopt),
          pkexec_("PKEXEC_UID", std::nullopt) {
        for (const auto& name : programs) {
            const fs::path file = dir / name;
            write_text(file, "#!/bin/sh\necho \"$@\" > \"" + (dir / (name + ".ran")).string() +
                                 ".tmp\"\n/bin/mv \"" + (dir / (name + ".ran")).string() +
                                 ".tmp\" \"" + (dir / (name + ".ran")).string() + "\"\n");
            ::chmod(file.c_str(), 0755);
        }
    }
    // What `name` was run with, once it has run (it runs detached).
    std::optional<std::string> ran(const std::string& name, int wait_ms = 5000) {
        const fs::path file = dir / (name + ".ran");
        for (int waited = 0; waited <= wait_ms; waited += 20) {
            if (fs::exists(file)) return read_text(file);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    TempDir dir;

  private:
    ScopedEnv path_, desktop_, sudo_, pkexec_;
};

Json service_answer(const std::string& pane, bool dry_run = false) {
    Json answer = ol::SessionSettingsOpener().open_pane(pane);
    answer["dry_run"] = dry_run;
    return answer;
}

}  // namespace

TEST(SettingsPane, EveryPaneTokenHasASentenceAndTheServiceOnlyNamesIt) {
    std::set<std::string> tokens;
    for (const auto& [signal, pane] : quillmarsh::constants::SIGNAL_TO_PANE()) tokens.insert(pane);
    EXPECT_EQ(tokens.size(), 4u);
    for (const auto& pane : tokens) {
        EXPECT_TRUE(ol::is_known_pane(pane)) << pane;
        EXPECT_FALSE(ol::pane_where(pane).empty()) << pane;
        const Json answer = ol::SessionSettingsOpener().open_pane(pane);
        // Root opens nothing: it asks the session to.
        EXPECT_EQ(answer["opened"], false) << pane;
        EXPECT_EQ(answer["open_in_session"], true) << pane;
        EXPECT_EQ(answer["argv"], nullptr) << pane;
        EXPECT_EQ(answer["pane"], pane);
    }
    const Json unknown = ol::SessionSettingsOpener().open_pane("../../bin/sh");
    EXPECT_EQ(unknown["open_in_session"], false);
}

TEST(SettingsPane, CommandChosenForTheSessionsDesktop) {
    using Argv = std::optional<std::vector<std::string>>;
    struct Row {
        const char* what;
        std::string pane, desktop;
        std::set<std::string> installed;
        Argv argv;
    };
    const std::set<std::string> both = {"gnome-control-center", "systemsettings", "gnome-software",
                                        "plasma-discover"};
    const Row rows[] = {
        {"GNOME lock", "lock_screen", "ubuntu:GNOME", both,
         std::vector<std::string>{"gnome-control-center", "screen"}},
        {"KDE lock", "lock_screen", "KDE", both,
         std::vector<std::string>{"systemsettings", "kcm_screenlocker"}},
        {"KDE updates", "software_update", "KDE", both,
         std::vector<std::string>{"plasma-discover", "--mode", "Update"}},
        {"another desktop takes what is installed",
         "software_update",
         "XFCE",
         {"gnome-software"},
         std::vector<std::string>{"gnome-software", "--mode=updates"}},
        {"firewall tool on any desktop",
         "firewall",
         "GNOME",
         {"firewall-config"},
         std::vector<std::string>{"firewall-config"}},
        {"nothing installed", "lock_screen", "GNOME", {}, std::nullopt},
        {"unknown pane", "settings; rm -rf /", "GNOME", both, std::nullopt},
    };
    for (const auto& row : rows) {
        const Argv argv = ol::choose_pane_command(row.pane, row.desktop, [&](const std::string& p) {
            return row.installed.count(p) > 0;
        });
        EXPECT_EQ(argv, row.argv) << row.what;
    }
}

TEST(SettingsPane, TheSessionStartsThePanelTheServiceNamed) {
    StubPanels stubs({"gnome-control-center", "systemsettings"}, "GNOME");
    const Json opened = ol::open_pane_in_session(service_answer("lock_screen"));
    EXPECT_EQ(opened["opened"], true) << opened.dump();
    EXPECT_EQ(opened["argv"], Json({"gnome-control-center", "screen"}));
    EXPECT_FALSE(opened.contains("open_in_session"));
    EXPECT_EQ(stubs.ran("gnome-control-center"), "screen\n");
    EXPECT_FALSE(stubs.ran("systemsettings", 0));

    // Dry run: chosen and shown, never started.
    fs::remove(stubs.dir / "gnome-control-center.ran");
    const Json dry = ol::open_pane_in_session(service_answer("lock_screen", true));
    EXPECT_EQ(dry["opened"], false);
    EXPECT_EQ(dry["argv"], Json({"gnome-control-center", "screen"}));
    EXPECT_FALSE(stubs.ran("gnome-control-center", 300));

    // Raised to root with sudo from the person's session: not started as root.
    if (::geteuid() == 0) {
        ScopedEnv sudo("SUDO_UID", "1000");
        const Json raised = ol::open_pane_in_session(service_answer("lock_screen"));
        EXPECT_EQ(raised["opened"], false);
        EXPECT_NE(raised["reason"].get<std::string>().find("without sudo"), std::string::npos);
        EXPECT_FALSE(stubs.ran("gnome-control-center", 300));
    }

    // Nothing for this pane installed: where to look instead.
    const Json none = ol::open_pane_in_session(service_answer("software_update"));
    EXPECT_EQ(none["opened"], false);
    EXPECT_EQ(none["argv"], nullptr);
    EXPECT_EQ(none["where"], ol::pane_where("software_update"));

    // An answer that does not ask for the session is left as it came, and a
    // pane the table does not know starts nothing.
    const Json elsewhere = {{"opened", false}, {"pane", "firewall"}, {"reason", "x"}};
    EXPECT_EQ(ol::open_pane_in_session(elsewhere), elsewhere);
    Json forged = service_answer("lock_screen");
    forged["pane"] = "gnome-control-center";
    EXPECT_EQ(ol::open_pane_in_session(forged)["opened"], false);
    EXPECT_FALSE(stubs.ran("gnome-control-center", 300));
}

TEST(PostureCommand, FixAsksTheServiceAndRunsThePanelItNamed) {
    StubPanels stubs({"gnome-control-center", "gnome-software"}, "GNOME");
    const Json checks = Json::array({Json{{"id", "screen_lock"},
                                          {"label", "Screen lock"},
                                          {"signals", {"screen_lock"}},
                                          {"status", "fail"},
                                          {"required", true},
                                          {"pane", "lock_screen"}},
                                     Json{{"id", "os_up_to_date"},
                                          {"label", "System updates"},
                                          {"signals", {"os_patch_ok"}},
                                          {"status", "fail"},
                                          {"required", false},
                                          {"pane", "software_update"}}});
    std::vector<std::pair<std::string, Json>> calls;
    auto call = [&](const std::string& method, const Json& payload) -> Json {
        calls.emplace_back(method, payload);
        if (method == "get_posture")
            return Json{
                {"signals",
                 {{"raw", {{"os_patch_reason", "1 security update is waiting: libssl3."}}}}},
                {"checks", checks},
                {"verdict", nullptr}};
        if (method == "open_os_setting") {
            const std::string signal = payload["signal"];
            return ol::SessionSettingsOpener().open_pane(
                quillmarsh::constants::SIGNAL_TO_PANE().at(signal));
        }
        throw std::runtime_error("unexpected " + method);
    };

    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(quillmarsh::cli::run({"posture", "--fix", "os_up_to_date"}, {in, out, err}, call), 0)
        << err.str();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].second, Json({{"signal", "os_patch_ok"}}));
    EXPECT_EQ(stubs.ran("gnome-software"), "--mode=updates\n");
    EXPECT_NE(out.str().find("Opened the settings (gnome-software --mode=updates)"),
              std::string::npos)
        << out.str();

    // A signal name works as well as a check's name.
    calls.clear();
    EXPECT_EQ(quillmarsh::cli::run({"posture", "--fix", "screen_lock"}, {in, out, err}, call), 0);
    EXPECT_EQ(stubs.ran("gnome-control-center"), "screen\n");

    // The plain listing names the reason and the fix.
    std::ostringstream listing;
    EXPECT_EQ(quillmarsh::cli::run({"posture"}, {in, listing, err}, call), 0);
    EXPECT_NE(listing.str().find("FAIL   System updates (os_up_to_date)"), std::string::npos)
        << listing.str();
    EXPECT_NE(listing.str().find("1 security update is waiting: libssl3."), std::string::npos);
    EXPECT_NE(listing.str().find("quillmarsh-agent posture --fix os_up_to_date"),
              std::string::npos);

    // An unknown check is a usage error, and nothing is asked to open.
    calls.clear();
    std::ostringstream bad_err;
    EXPECT_EQ(quillmarsh::cli::run({"posture", "--fix", "mdm"}, {in, out, bad_err}, call), 2);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_NE(bad_err.str().find("There is no device check called mdm"), std::string::npos);
}
