// The desktop program's start-up decisions that need no display: its command
// line, the single-instance guard, the login item, and how a status reads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "launch.h"
#include "status_view.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using namespace quillmarsh::desktop;

TEST(DesktopOptions, ParsesEveryFormAndRefusesTheRest) {
    struct Row {
        std::vector<std::string> args;
        bool ok;
        bool tray_only;
        std::string theme;
        bool debug;
    };
    const Row rows[] = {
        {{}, true, false, "system", false},
        {{"--trayonly"}, true, true, "system", false},
        {{"--tray"}, true, true, "system", false},
        {{"--minimized"}, true, true, "system", false},
        {{"--theme", "dark", "--debug"}, true, false, "dark", true},
        {{"--theme=light"}, true, false, "light", false},
        {{"--theme", "blue"}, false, false, "", false},
        {{"--window"}, false, false, "", false},
        {{"extra"}, false, false, "", false},
    };
    for (const auto& row : rows) {
        const std::string name = ::testing::PrintToString(row.args);
        const auto out = parse_options(row.args);
        ASSERT_EQ(out.options.has_value(), row.ok) << name << out.message;
        if (!row.ok) {
            EXPECT_EQ(out.exit_code, 2) << name;
            EXPECT_FALSE(out.message.empty()) << name;
            continue;
        }
        EXPECT_EQ(out.options->tray_only, row.tray_only) << name;
        EXPECT_EQ(out.options->theme, row.theme) << name;
        EXPECT_EQ(out.options->debug, row.debug) << name;
    }
    const auto help = parse_options({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text : {"Quillmarsh Agent", "verbose logging", "appearance mode",
                             "how the login autostart entry launches the GUI"})
        EXPECT_NE(help.message.find(text), std::string::npos) << text;

    EXPECT_TRUE(wants_selfcheck({"--theme", "dark", "--selfcheck"}));
    EXPECT_FALSE(wants_selfcheck({"--theme", "dark"}));
}

TEST(SingleInstanceGuard, OneHolderAndNoStaleLockAfterItEnds) {
    TempDir dir;
    const fs::path lock = dir / "quillmarsh-gui.lock";
    GuardOutcome first = acquire_single_instance(lock);
    ASSERT_EQ(first.kind, GuardOutcome::ACQUIRED) << first.detail;
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // flock belongs to the open file, so a second open in this process stands
    // for a second copy of the program.
    EXPECT_EQ(acquire_single_instance(lock).kind, GuardOutcome::ALREADY_RUNNING);
    ::close(first.fd);  // what the kernel does when the holder crashes
    GuardOutcome again = acquire_single_instance(lock);
    EXPECT_EQ(again.kind, GuardOutcome::ACQUIRED);
    ::close(again.fd);
}

TEST(SingleInstanceGuard, FailsOpenOnFilesItCannotTrust) {
    TempDir dir;
    struct Row {
        const char* name;
        std::function<fs::path()> prepare;
    };
    const Row rows[] = {
        {"a link planted at the lock's name",
         [&] {
             write_text(dir / "target", "");
             fs::create_symlink(dir / "target", dir / "linked.lock");
             return dir / "linked.lock";
         }},
        {"a lock file others may open",
         [&] {
             write_text(dir / "open.lock", "");
             fs::permissions(dir / "open.lock", fs::perms(0666));
             return dir / "open.lock";
         }},
        {"a folder that does not exist", [&] { return dir / "missing" / "x.lock"; }},
        {"a folder in place of the file",
         [&] {
             fs::create_directory(dir / "dir.lock");
             return dir / "dir.lock";
         }},
    };
    for (const auto& row : rows) {
        const GuardOutcome out = acquire_single_instance(row.prepare());
        EXPECT_EQ(out.kind, GuardOutcome::SKIPPED) << row.name;
        EXPECT_FALSE(out.detail.empty()) << row.name;
        EXPECT_EQ(out.fd, -1) << row.name;
    }
    if (::geteuid() == 0) {
        // Pre-created by another account: it must not keep this user out.
        write_text(dir / "foreign.lock", "");
        fs::permissions(dir / "foreign.lock", fs::perms(0600));
        ASSERT_EQ(::chown((dir / "foreign.lock").c_str(), 65534, 65534), 0);
        EXPECT_EQ(acquire_single_instance(dir / "foreign.lock").kind, GuardOutcome::SKIPPED);
    }
}

TEST(SingleInstanceGuard, LivesInTheRuntimeFolderWhenThereIsOne) {
    TempDir dir;
    const std::string name = "quillmarsh-gui-" + std::to_string(::getuid()) + ".lock";
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
        EXPECT_EQ(lock_file_path(), dir / name);
    }
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    EXPECT_EQ(lock_file_path(), dir / "tmp" / name);
}

TEST(LoginItem, FollowsTheWantedState) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    const fs::path entry = dir / "autostart" / "quillmarsh-agent.desktop";
    ASSERT_EQ(autostart::entry_path(), entry);
    EXPECT_EQ(autostart::registered(), false);
    EXPECT_EQ(autostart::apply(true, "\"/opt/q m/quillmarsh-agent\" --gui --trayonly"), true);
    const std::string text = read_text(entry);
    EXPECT_NE(text.find("Exec=\"/opt/q m/quillmarsh-agent\" --gui --trayonly\n"),
              std::string::npos);
    EXPECT_EQ(autostart::apply(false, ""), false);
    EXPECT_FALSE(fs::exists(entry));
    // A desktop that switched it off keeps the file with Hidden=true.
    write_text(entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(autostart::registered(), false);
    EXPECT_NE(login_launch_command().find("--gui --trayonly"), std::string::npos);
}

TEST(StatusView, TrayStateByCase) {
    struct Row {
        const char* name;
        Json status;
        bool connecting;
        TrayState want;
    };
    const Row rows[] = {
        {"no service", Json(), false, TrayState::OFFLINE},
        {"tunnel up", Json{{"state", "connected"}, {"connected", true}}, false,
         TrayState::CONNECTED},
        {"grant but no tunnel yet", Json{{"state", "connected"}, {"connected", false}}, false,
         TrayState::CONNECTING},
        {"paused", Json{{"state", "disconnected"}, {"paused", true}}, true, TrayState::PAUSED},
        {"blocked", Json{{"state", "blocked"}}, true, TrayState::BLOCKED},
        {"no access", Json{{"state", "unavailable"}}, false, TrayState::BLOCKED},
        {"connect on its way", Json{{"state", "enrolled"}}, true, TrayState::CONNECTING},
        {"cloud unreachable", Json{{"state", "offline"}}, false, TrayState::OFFLINE},
        {"disconnected", Json{{"state", "disconnected"}}, false, TrayState::DISCONNECTED},
        {"not set up", Json{{"state", "unenrolled"}}, false, TrayState::DISCONNECTED},
    };
    for (const auto& row : rows)
        EXPECT_EQ(tray_state_for(row.status, row.connecting), row.want) << row.name;

    EXPECT_EQ(tooltip_for(Json{{"state", "connected"}, {"connected", true}, {"site_name", "Oslo"}},
                          false),
              "Quillmarsh \u2014 Connected to Oslo");
    EXPECT_NE(tooltip_for(Json(), false).find("isn't answering"), std::string::npos);
    EXPECT_NE(tooltip_for(Json{{"state", "blocked"}, {"reason", "Posture failed."}}, false)
                  .find("Posture failed."),
              std::string::npos);
}

TEST(StatusView, NoticesUnderEachPolicy) {
    const Json connected{{"state", "connected"}, {"connected", true}};
    const Json disconnected{{"state", "disconnected"}};
    const Json blocked{{"state", "blocked"}, {"reason", "Update your system."}};
    Json fallback = connected;
    fallback["on_fallback_site"] = true;

    ASSERT_FALSE(notice_between(connected, connected));
    ASSERT_FALSE(notice_between(Json(), connected));  // the first answer is no change
    const auto up = notice_between(disconnected, connected);
    const auto down = notice_between(connected, disconnected);
    const auto stop = notice_between(connected, blocked);
    const auto backup = notice_between(connected, fallback);
    ASSERT_TRUE(up && down && stop && backup);
    EXPECT_EQ(stop->message, "Update your system.");

    struct Row {
        const char* level;
        const char* complexity;
        bool up, down, stop, backup;
    };
    const Row rows[] = {
        {"quiet", "expert", false, false, true, false},
        {"normal", "novice", true, true, true, false},
        {"normal", "expert", true, true, true, false},
        {"verbose", "novice", true, true, true, false},
        {"verbose", "expert", true, true, true, true},
    };
    for (const auto& row : rows) {
        NotificationPolicy policy(row.level, row.complexity);
        const std::string name = std::string(row.level) + "/" + row.complexity;
        EXPECT_EQ(policy.should_show(*up), row.up) << name;
        EXPECT_EQ(policy.should_show(*down), row.down) << name;
        EXPECT_EQ(policy.should_show(*stop), row.stop) << name;
        EXPECT_EQ(policy.should_show(*backup), row.backup) << name;
    }

    ComplexityGate gate;
    EXPECT_EQ(gate.level(), "novice");
    NotificationPolicy policy("verbose", gate.level());
    gate.on_change([&](const std::string& level) { policy.set_complexity(level); });
    EXPECT_FALSE(policy.should_show(*backup));
    gate.set_level("expert");
    EXPECT_TRUE(policy.should_show(*backup));
}

TEST(StatusView, MarkupStaysInert) {
    const std::string shown = inert_markup("<b>x</b> & <a href=x>y</a>");
    EXPECT_EQ(shown.find("<b"), std::string::npos);
    EXPECT_EQ(shown.find("<a"), std::string::npos);
    EXPECT_EQ(shown.find("&a"), std::string::npos);
    std::string visible;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown.compare(i, 3, "\u200b") == 0) {
            i += 2;
            continue;
        }
        visible += shown[i];
    }
    EXPECT_EQ(visible, "<b>x</b> & <a href=x>y</a>");
}
