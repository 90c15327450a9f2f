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
#include "texts.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using namespace quillmarsh::desktop;

TEST(DesktopOptions, ParsesEveryFormAndRefusesTheRest) {
    // In rows where ok is false the other expected values are placeholders; the loop moves on
    // before it reads them.
    struct Row {
        std::vector<std::string> args;
        bool ok;
        bool tray_only;
        std::string theme;
        bool debug;
    };
    // Three spellings lead to the same tray-only flag, and the theme may follow a space or an
    // equals sign. A known option with an unknown value, an unknown option and a stray word are
    // all refused.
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
        // This has to be an assertion that ends the test, because the lines below dereference the
        // options when the row expects them.
        ASSERT_EQ(out.options.has_value(), row.ok) << name << out.message;
        if (!row.ok) {
            // A refusal carries the exit code and the text to show, so the caller can end without
            // working out either.
            EXPECT_EQ(out.exit_code, 2) << name;
            EXPECT_FALSE(out.message.empty()) << name;
            continue;
        }
        EXPECT_EQ(out.options->tray_only, row.tray_only) << name;
        EXPECT_EQ(out.options->theme, row.theme) << name;
        EXPECT_EQ(out.options->debug, row.debug) << name;
    }
    // Help also ends the program, but with 0, so a caller cannot treat each early exit as an
    // error.
    const auto help = parse_options({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    for (const char* text : {"Quillmarsh Agent", "verbose logging", "appearance mode",
                             "how the login autostart entry launches the GUI"})
        EXPECT_NE(help.message.find(text), std::string::npos) << text;

    // The flag is found after other options and their values, not just in first place.
    EXPECT_TRUE(wants_selfcheck({"--theme", "dark", "--selfcheck"}));
    EXPECT_FALSE(wants_selfcheck({"--theme", "dark"}));
}

TEST(SingleInstanceGuard, OneHolderAndNoStaleLockAfterItEnds) {
    TempDir dir;
    const fs::path lock = dir / "quillmarsh-gui.lock";
    // The outcome carries the open descriptor, and the lock lasts as long as that stays open.
    // Closing it early would let a second copy start.
    GuardOutcome first = acquire_single_instance(lock);
    ASSERT_EQ(first.kind, GuardOutcome::ACQUIRED) << first.detail;
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // flock belongs to the open file, so a second open in this process stands
    // for a second copy of the program.
    EXPECT_EQ(acquire_single_instance(lock).kind, GuardOutcome::ALREADY_RUNNING);
    ::close(first.fd);  // what the kernel does when the holder crashes
    // The lock file is still on disk at this point, since nothing here removed it. Its mere
    // presence must not count as a running copy; only a held flock does.
    GuardOutcome again = acquire_single_instance(lock);
    EXPECT_EQ(again.kind, GuardOutcome::ACQUIRED);
    ::close(again.fd);
}

// SKIPPED is a third answer beside ACQUIRED and ALREADY_RUNNING: no lock is held, but no other
// copy was found either. Keeping it apart stops an unusable lock file from being mistaken for a
// running program.
TEST(SingleInstanceGuard, FailsOpenOnFilesItCannotTrust) {
    TempDir dir;
    struct Row {
        const char* name;
        // Each row builds its own files when the loop calls this, then returns the path to try.
        // All rows share one folder, so their file names have to differ.
        std::function<fs::path()> prepare;
    };
    const Row rows[] = {
        {"a link planted at the lock's name",
         [&] {
             // The target exists as an ordinary file, so following the link would work. The
             // refusal must therefore come from the link itself.
             write_text(dir / "target", "");
             fs::create_symlink(dir / "target", dir / "linked.lock");
             return dir / "linked.lock";
         }},
        {"a lock file others may open",
         [&] {
             write_text(dir / "open.lock", "");
             // The mode is set explicitly because the one a new file gets depends on the umask of
             // whoever runs the tests.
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
        // A skipped guard must say why, and must hand back -1 so that no caller closes or keeps a
        // descriptor it never got.
        EXPECT_FALSE(out.detail.empty()) << row.name;
        EXPECT_EQ(out.fd, -1) << row.name;
    }
    // Giving a file to another account needs root, so this case runs only there and is passed over
    // silently for other users.
    if (::geteuid() == 0) {
        // Pre-created by another account: it must not keep this user out.
        write_text(dir / "foreign.lock", "");
        // The mode matches the one the guard gives its own file, which leaves the owner as the
        // only difference that can cause the refusal.
        fs::permissions(dir / "foreign.lock", fs::perms(0600));
        ASSERT_EQ(::chown((dir / "foreign.lock").c_str(), 65534, 65534), 0);
        EXPECT_EQ(acquire_single_instance(dir / "foreign.lock").kind, GuardOutcome::SKIPPED);
    }
}

TEST(SingleInstanceGuard, LivesInTheRuntimeFolderWhenThereIsOne) {
    TempDir dir;
    // The user id in the name keeps accounts that share a temporary folder from competing for one
    // lock file.
    const std::string name = "quillmarsh-gui-" + std::to_string(::getuid()) + ".lock";
    {
        // The inner block ends this setting before the next one for the same variable begins, so
        // the two do not overlap.
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
        EXPECT_EQ(lock_file_path(), dir / name);
    }
    // Without a runtime folder the path must fall back to TMPDIR. That points at a subfolder, so
    // the two expected paths differ and a stale answer would be noticed.
    ScopedEnv none("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmp("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    EXPECT_EQ(lock_file_path(), dir / "tmp" / name);
}

TEST(LoginItem, FollowsTheWantedState) {
    TempDir dir;
    // Pointing the configuration folder at a temporary one keeps the test away from the login
    // items of the person running it.
    ScopedEnv config("XDG_CONFIG_HOME", dir.path().string());
    const fs::path entry = dir / "autostart" / "quillmarsh-agent.desktop";
    // This must stop the test on a mismatch, because the steps below write and delete at whatever
    // path the code chose.
    ASSERT_EQ(autostart::entry_path(), entry);
    EXPECT_EQ(autostart::registered(), false);
    // The result is the state after the call, not whether the call worked: true here, and false
    // below when the entry is taken away. The test creates no autostart folder, so apply has to
    // make it.
    EXPECT_EQ(autostart::apply(true, "\"/opt/q m/quillmarsh-agent\" --gui --trayonly"), true);
    const std::string text = read_text(entry);
    // The program path contains a space, so its quotes must survive in the Exec line. The newline
    // at the end shows that nothing follows the last argument.
    EXPECT_NE(text.find("Exec=\"/opt/q m/quillmarsh-agent\" --gui --trayonly\n"),
              std::string::npos);
    EXPECT_EQ(autostart::apply(false, ""), false);
    EXPECT_FALSE(fs::exists(entry));
    // A desktop that switched it off keeps the file with Hidden=true.
    write_text(entry, "[Desktop Entry]\nHidden=true\n");
    // The file exists here, so checking for its presence alone would wrongly report the login item
    // as on.
    EXPECT_EQ(autostart::registered(), false);
    EXPECT_NE(login_launch_command().find("--gui --trayonly"), std::string::npos);
}

TEST(StatusView, TrayStateByCase) {
    struct Row {
        const char* name;
        Json status;
        // True while a connect request is under way, which the service's status may not show yet.
        bool connecting;
        TrayState want;
    };
    // The order of the rules shows where two signals disagree. Paused and blocked win although a
    // connect is under way, while "enrolled" gives way to it. A state of "connected" without a
    // tunnel counts as still connecting. Many rows leave out keys, so a missing one must be
    // tolerated.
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

    // The last argument of this call says no connect is under way; the site name comes from the
    // status itself.
    EXPECT_EQ(tooltip_for(Json{{"state", "connected"}, {"connected", true}, {"site_name", "Oslo"}},
                          false),
              "Quillmarsh \u2014 Connected to Oslo");
    EXPECT_NE(tooltip_for(Json(), false).find("can't be reached"), std::string::npos);
    // The cause, when the window knows it, replaces the generic words.
    EXPECT_EQ(tooltip_for(Json(), false, "Offline \u2014 this account isn't allowed"),
              "Quillmarsh \u2014 Offline \u2014 this account isn't allowed");
    // A blocked status brings its own reason, which has to reach the person and not be lost behind
    // a general phrase.
    EXPECT_NE(tooltip_for(Json{{"state", "blocked"}, {"reason", "Posture failed."}}, false)
                  .find("Posture failed."),
              std::string::npos);
}

TEST(StatusView, NoticesUnderEachPolicy) {
    const Json connected{{"state", "connected"}, {"connected", true}};
    const Json disconnected{{"state", "disconnected"}};
    const Json blocked{{"state", "blocked"}, {"reason", "Update your system."}};
    // The copy differs from the connected status in a single flag, so the notice it leads to can
    // only come from the move to the fallback site.
    Json fallback = connected;
    fallback["on_fallback_site"] = true;

    // Two equal statuses give no notice, so repeated polling does not repeat a message.
    ASSERT_FALSE(notice_between(connected, connected));
    ASSERT_FALSE(notice_between(Json(), connected));  // the first answer is no change
    const auto up = notice_between(disconnected, connected);
    const auto down = notice_between(connected, disconnected);
    const auto stop = notice_between(connected, blocked);
    const auto backup = notice_between(connected, fallback);
    // All four notices are dereferenced below, so an empty one has to end the test here.
    ASSERT_TRUE(up && down && stop && backup);
    EXPECT_EQ(stop->message, "Update your system.");

    struct Row {
        const char* level;
        const char* complexity;
        bool up, down, stop, backup;
    };
    // Quiet lets through only the blocked notice. The fallback notice needs both verbose and
    // expert: "normal" with "expert" hides it, and so does "verbose" with "novice".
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
    // The callback holds the policy by reference, so the policy must still exist whenever the
    // gate's level is set.
    gate.on_change([&](const std::string& level) { policy.set_complexity(level); });
    // Registering the callback changes nothing by itself; the policy still has the novice level it
    // was built with.
    EXPECT_FALSE(policy.should_show(*backup));
    // The callback has to run before set_level returns, since the next line already expects the
    // new level.
    gate.set_level("expert");
    EXPECT_TRUE(policy.should_show(*backup));
}

TEST(StatusView, MarkupStaysInert) {
    const std::string shown = inert_markup("<b>x</b> & <a href=x>y</a>");
    EXPECT_EQ(shown.find("<b"), std::string::npos);
    EXPECT_EQ(shown.find("<a"), std::string::npos);
    // The input has a space after its ampersand, so "&a" could only appear if the text were
    // escaped to "&amp;". The function must break up markup without escaping it.
    EXPECT_EQ(shown.find("&a"), std::string::npos);
    std::string visible;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // The zero-width space takes three bytes in UTF-8. Adding two here and one in the loop
        // header steps over all of them.
        if (shown.compare(i, 3, "\u200b") == 0) {
            i += 2;
            continue;
        }
        visible += shown[i];
    }
    // With the zero-width spaces removed the input must come back byte for byte, so a person reads
    // just what was sent.
    EXPECT_EQ(visible, "<b>x</b> & <a href=x>y</a>");
}

// How values read: each row a value the service sends and the words shown.
TEST(DesktopTexts, ValuesReadAsWords) {
    namespace t = texts;
    struct Row {
        std::string what, got, want;
    };
    // Durations drop what is too small to matter: 61 seconds read as "1 minute", and 172807
    // seconds as "2 days" without the last seven. Names the tables do not know become words, so
    // "network_and_sharing" turns into "Network and sharing". The field lookups are dereferenced
    // while the table is built, so those keys must exist.
    const Row rows[] = {
        {"seconds", t::duration_text(45), "45 seconds"},
        {"one minute", t::duration_text(61), "1 minute"},
        {"hours", t::duration_text(3 * 3600 + 5 * 60), "3 hours 5 minutes"},
        {"days", t::duration_text(2 * 86400 + 7), "2 days"},
        {"listening socket", t::destination_text(Json("0.0.0.0"), Json(0), Json("0.0.0.0:0")),
         "Listening for incoming connections"},
        {"ipv6", t::destination_text(Json("2001:db8::1"), Json(443), Json()), "[2001:db8::1]:443"},
        {"ipv4", t::destination_text(Json("127.0.0.1"), Json(56012), Json()), "127.0.0.1:56012"},
        {"count", t::value_text(Json(1234567)), "1,234,567"},
        {"bool", t::value_text(Json(true)), "Yes"},
        {"null", t::value_text(Json()), ""},
        {"map", t::value_text(Json{{"a", 1}}), ""},
        {"list", t::value_text(Json::array({"gateway 192.0.2.1", "local subnet 10.0.0.0/24"})),
         "gateway 192.0.2.1; local subnet 10.0.0.0/24"},
        {"time", t::time_text(Json("2026-12-17T15:20:03Z")), "17 Dec 2026, 15:20 UTC"},
        {"pane", t::pane_label(Json("privacy_security")), "Privacy & security settings"},
        {"new pane", t::pane_label(Json("network_and_sharing")), "Network and sharing"},
        {"mode", t::tunnel_mode_text(Json("split_include")),
         "Only work traffic goes through your firewall"},
        {"channel", t::choice_label("update_channel", "beta"), "Early releases (beta)"},
        {"level", t::choice_label("complexity_level", "novice"), "Simple"},
        {"new level", t::choice_label("complexity_level", "super_user"), "Super user"},
        {"platform", t::format(*t::find(t::identity_fields(), "platform"), Json("linux")), "Linux"},
        // An organisation without a name is not shown as a dash.
        {"no org", t::format(*t::find(t::identity_fields(), "org_name"), Json()), ""},
    };
    for (const auto& row : rows) EXPECT_EQ(row.got, row.want) << row.what;

    // The kill switch reads the same wherever it is shown, and never as its
    // raw state.
    for (const char* state : {"off", "standby", "engaged", "unenforceable"}) {
        const std::string sentence = t::kill_switch_sentence(Json(state));
        // The field table and the sentence function must agree, so a change to one has to reach
        // the other.
        EXPECT_EQ(t::format(*t::find(t::kill_switch_fields(), "state"), Json(state)), sentence);
        // The raw state may not occur anywhere in the sentence, not even inside a longer word:
        // "office" would fail for "off". The search is case-sensitive.
        EXPECT_EQ(sentence.find(state), std::string::npos) << sentence;
        EXPECT_FALSE(t::looks_like_identifier(sentence)) << sentence;
    }
    // Every label and offered choice is words.
    for (const auto& table : t::answer_tables())
        for (const auto& field : table.fields)
            EXPECT_FALSE(t::looks_like_identifier(std::string(field.label))) << field.label;
    // These names are the keys that choices() is asked for. A name with no choices would make the
    // inner loop run zero times and pass unnoticed.
    for (const char* setting : {"notification_level", "complexity_level", "update_channel"})
        for (const auto& choice : t::choices(setting))
            EXPECT_FALSE(t::looks_like_identifier(std::string(choice.label))) << choice.label;
    for (auto cause : {t::OfflineCause::NOT_RUNNING, t::OfflineCause::NOT_ANSWERING,
                       t::OfflineCause::NOT_ALLOWED})
        EXPECT_FALSE(t::offline_sentence(cause, "ana").empty());
    // The sentence includes a command to copy, so the group and the account name passed in must
    // appear exactly in this form.
    EXPECT_NE(t::offline_sentence(t::OfflineCause::NOT_ALLOWED, "ana")
                  .find("usermod -aG quillmarsh-agent ana"),
              std::string::npos);
}

TEST(DesktopTexts, IdentifierPatternsAreCaught) {
    // These cover the shapes raw data takes when it leaks into a window: underscores, a capital
    // inside a word, pieces of JSON, and bare words such as "None", "True" and "null".
    for (const char* text : {"on_trusted_network", "split_include", "captiveReason", "{\"a\": 1}",
                             "Result: None", "True", "value null", "\"state\": \"off\""})
        EXPECT_TRUE(texts::looks_like_identifier(text)) << text;
    // These come close to the patterns without being identifiers. "macOS" has capitals after small
    // letters, "Wi-Fi" has a hyphen, and an address or a device id mixes digits with punctuation.
    // A stricter rule would flag legitimate text.
    for (const char* text :
         {"Only work traffic goes through your firewall", "Wi-Fi", "macOS", "127.0.0.1:56012",
          "ce33ce9e-64f6-418e-a744-798ee63ef22b", "Privacy & security settings", "Not checked yet"})
        EXPECT_FALSE(texts::looks_like_identifier(text)) << text;
}
