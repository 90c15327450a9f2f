// The desktop session's screen lock, on recorded gsettings values, KDE
// configuration files and logind answers, including every "cannot tell".
#include <gtest/gtest.h>

#include <map>

#include "platform/linux/session_lock.h"

namespace ol = quillmarsh::os_linux;
using Opt = std::optional<std::string>;

// The inputs are raw gsettings output, with the trailing newline and the "uint32 " type prefix,
// and nullopt stands for a value that could not be read.
TEST(SessionLock, GnomeSettingsTable) {
    struct Row {
        const char* what;
        Opt enabled, delay, lockdown;
        std::optional<bool> locks;
    };
    // Locking needs lock-enabled true, a delay above zero and no lockdown. "uint32 300\n" reads as
    // 300 and locks; "uint32 0\n" means the screen never blanks, so the lock never follows. A
    // missing lockdown value counts as not disabled, but a missing delay leaves the answer open.
    const Row rows[] = {
        {"defaults", "true\n", "uint32 300\n", "false\n", true},
        {"lock off", "false\n", "uint32 300\n", "false\n", false},
        {"never blanks", "true\n", "uint32 0\n", "false\n", false},
        {"administrator disabled locking", "true\n", "uint32 300\n", "true\n", false},
        {"lockdown schema missing", "true\n", "uint32 60\n", std::nullopt, true},
        {"gsettings not installed", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"idle-delay unreadable", "true\n", std::nullopt, "false\n", std::nullopt},
        {"idle-delay not a number", "true\n", "'five'\n", "false\n", std::nullopt},
        {"lock-enabled garbled", "maybe\n", "uint32 300\n", "false\n", std::nullopt},
        // Locking off is known even when the delay cannot be read.
        {"lock off, delay unreadable", "false\n", std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ol::gnome_screen_lock(row.enabled, row.delay, row.lockdown), row.locks)
            << row.what;
}

// nullopt is a file that could not be read, while an empty string is one that was read and sets
// nothing. The first gives no answer; the second gives the defaults, which lock.
TEST(SessionLock, KdeConfigTable) {
    struct Row {
        const char* what;
        Opt system, user;
        std::optional<bool> locks;
    };
    // Normally the user's value replaces the system's. The [$i] marker on a key, a group or the
    // whole file stops that: with "[Daemon][$i]" and Timeout=5 in the system file, the user's
    // Timeout=0 is ignored, 5 stands, and the screen locks.
    const Row rows[] = {
        {"no files readable", std::nullopt, std::nullopt, std::nullopt},
        {"empty user file: the locker's defaults", std::nullopt, "", true},
        {"autolock off", std::nullopt, "[Daemon]\nAutolock=false\n", false},
        {"timeout never", std::nullopt, "[Daemon]\nTimeout=0\n", false},
        {"timeout ten minutes", std::nullopt, "[Daemon]\nAutolock=true\nTimeout=10\n", true},
        {"other groups do not count", std::nullopt, "[Greeter]\nAutolock=false\n", true},
        {"user overrides the system", "[Daemon]\nAutolock=true\n", "[Daemon]\nAutolock=false\n",
         false},
        {"immutable key wins", "[Daemon]\nAutolock[$i]=true\n", "[Daemon]\nAutolock=false\n", true},
        {"immutable group wins", "[Daemon][$i]\nTimeout=5\n", "[Daemon]\nTimeout=0\n", true},
        {"immutable file wins", "[$i]\n[Daemon]\nAutolock=true\n", "[Daemon]\nAutolock=false\n",
         true},
        {"garbled value", std::nullopt, "[Daemon]\nAutolock=perhaps\n", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ol::kde_screen_lock(row.system, row.user), row.locks) << row.what;
}

TEST(SessionLock, WhichSettingsAreAskedInWhichSession) {
    // A fake session: environment, files and program answers.
    struct Fake {
        // Keys are variable names, full paths and whole command lines. A key that is missing
        // answers nullopt, as an unset variable, an unreadable file or a failed program would.
        std::map<std::string, std::string> env, files, programs;
        std::vector<std::string> asked;
        // The three functions hold a pointer to this Fake, so it must outlive the sources and must
        // not be moved while they are in use.
        ol::SessionSources sources() {
            ol::SessionSources s;
            s.env = [this](const std::string& name) -> Opt {
                auto it = env.find(name);
                return it == env.end() ? Opt() : Opt(it->second);
            };
            s.read_text = [this](const std::string& path) -> Opt {
                auto it = files.find(path);
                return it == files.end() ? Opt() : Opt(it->second);
            };
            s.run = [this](const std::vector<std::string>& argv) -> Opt {
                std::string line;
                for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
                // Recorded before the lookup, so a command with no prepared answer is listed as
                // well.
                asked.push_back(line);
                auto it = programs.find(line);
                return it == programs.end() ? Opt() : Opt(it->second);
            };
            return s;
        }
    };
    // These must equal the joined arguments exactly, or the fake gives no answer and the reading
    // changes.
    const std::string lock_enabled = "gsettings get org.gnome.desktop.screensaver lock-enabled";
    const std::string idle = "gsettings get org.gnome.desktop.session idle-delay";

    Fake gnome;
    gnome.env = {{"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}, {"XDG_SESSION_ID", "3"}};
    // Any other command gets nullopt. For the lockdown value that means not disabled, as in the
    // table above.
    gnome.programs = {{lock_enabled, "true\n"}, {idle, "uint32 300\n"}};
    auto reading = ol::read_session_screen_lock(gnome.sources());
    EXPECT_EQ(reading.locks, true);
    EXPECT_EQ(reading.source, "gnome-settings");

    Fake kde;
    // The user's file is found through HOME, since no other folder is named in this environment.
    kde.env = {{"XDG_CURRENT_DESKTOP", "KDE"}, {"HOME", "/home/ann"}};
    kde.files = {{"/home/ann/.config/kscreenlockerrc", "[Daemon]\nTimeout=0\n"}};
    reading = ol::read_session_screen_lock(kde.sources());
    EXPECT_EQ(reading.locks, false);
    EXPECT_EQ(reading.source, "kde-kscreenlockerrc");

    // Another desktop: only logind's word, and only "locked now" counts.
    Fake other;
    other.env = {{"XDG_CURRENT_DESKTOP", "XFCE"}, {"XDG_SESSION_ID", "c2"}};
    other.programs = {{"loginctl show-session c2 -p LockedHint", "LockedHint=yes\n"}};
    reading = ol::read_session_screen_lock(other.sources());
    EXPECT_EQ(reading.locks, true);
    EXPECT_EQ(reading.source, "logind");
    other.programs = {{"loginctl show-session c2 -p LockedHint", "LockedHint=no\n"}};
    // LockedHint=no says only that the screen is unlocked now, not that it never locks, so the
    // result is unknown and not false.
    EXPECT_EQ(ol::read_session_screen_lock(other.sources()).locks, std::nullopt);

    // GNOME whose settings cannot be read falls back to logind, then unknown.
    Fake unreadable;
    // There is no session id here either, so logind cannot be asked about a session.
    unreadable.env = {{"XDG_CURRENT_DESKTOP", "GNOME"}};
    reading = ol::read_session_screen_lock(unreadable.sources());
    EXPECT_EQ(reading.locks, std::nullopt);
    EXPECT_EQ(reading.source, "");

    // A session id that is not a plain name never reaches a command line.
    Fake odd;
    odd.env = {{"XDG_SESSION_ID", "3 -p Name --no-pager"}};
    EXPECT_EQ(ol::read_session_screen_lock(odd.sources()).locks, std::nullopt);
    // The unknown result alone would prove little, because this fake answers no command; the empty
    // list shows that none was tried.
    EXPECT_TRUE(odd.asked.empty());
}
