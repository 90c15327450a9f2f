/*
 * Turns the command line into options, holds a file lock so that one user gets one window, and
 * manages the XDG autostart entry that starts the program at sign-in. The path from
 * lock_file_path() goes to acquire_single_instance(), and the guard lasts as long as the
 * descriptor it returns stays open. login_launch_command() builds a command line of the kind
 * autostart::apply() writes into the entry. After a change apply() reads the entry back through
 * registered(), so its answer reflects the disk and not the request. Expected failures come back
 * as values: an exit code with text, a skipped guard, or an empty optional.
 */
#include "launch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "utils/atomic_io.h"

namespace fs = std::filesystem;

namespace quillmarsh::desktop {

// Compares whole arguments, so the flag is found even after an option the parser would refuse,
// while "--selfcheck=1" is not a match.
bool wants_selfcheck(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--selfcheck") != args.end();
}

ParseOutcome parse_options(const std::vector<std::string>& args) {
    CLI::App app{APP_DESCRIPTION, "quillmarsh-agent --gui"};
    Options options;
    app.add_flag("--debug", options.debug, "verbose logging");
    app.add_option("--theme", options.theme, "appearance mode")
        ->check(CLI::IsMember({"dark", "light", "system"}));
    app.add_flag("--trayonly,--minimized,--tray", options.tray_only,
                 "start in the tray with no window \u2014 how the login autostart entry launches "
                 "the GUI");
    // Accepted here so a --selfcheck that reached the parser is not a usage error.
    bool selfcheck = false;
    app.add_flag("--selfcheck", selfcheck,
                 "check that every component of the window loads, then exit");
    // CLI11's vector overload takes arguments from the back, so they must be handed over reversed:
    // {"--theme", "dark"} goes in as {"dark", "--theme"}. In plain order the value would be read
    // before its option.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    ParseOutcome out;
    try {
        app.parse(reversed);
        // Reached only when parse() did not throw, so a refused command line leaves out.options
        // empty and the caller can tell the two cases apart by that alone.
        out.options = options;
    } catch (const CLI::ParseError& error) {
        // CLI11 reports help as an exception too, with status 0 and its text on the first stream;
        // errors go to the second. Joining both gives one message for either case: --help yields 0
        // with the help text, "--theme blue" fails the IsMember check and yields 2.
        std::ostringstream text, err;
        // CLI11 numbers its failures itself; a script sees 2 for every usage error.
        out.exit_code = app.exit(error, text, err) == 0 ? 0 : 2;
        out.message = text.str() + err.str();
    }
    return out;
}

// The uid is part of the name because the fallback folder is shared between users. With uid 1000
// and XDG_RUNTIME_DIR=/run/user/1000 the result is /run/user/1000/quillmarsh-gui-1000.lock. An
// unset, empty or relative variable is passed over, since a relative path would depend on the
// working directory and two windows could lock different files.
fs::path lock_file_path() {
    const std::string name = "quillmarsh-gui-" + std::to_string(::getuid()) + ".lock";
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / name;
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    return (ec ? fs::path("/tmp") : tmp) / name;
}

GuardOutcome acquire_single_instance(const fs::path& lock_path) {
    GuardOutcome out;
    // A file left by an earlier run is simply reopened: the lock is the guard, not the file's
    // existence. O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps programs
    // started from here from inheriting the descriptor, which would hold the lock after this
    // process ends. Mode 0600 is what lets a new file pass the permission test below.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        out.detail = "cannot open " + lock_path.string() + ": " + std::strerror(errno);
        return out;
    }
    // The open descriptor is examined, not the path, so the file checked is the very file that
    // gets locked. Mode 0600 passes because 0600 & 077 is 0; 0644 leaves 044 and is refused. The
    // outcome then keeps its default kind, SKIPPED.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0) {
        // Someone else's file (or one anybody could open) proves nothing about
        // this user's window; locking it would let its owner keep us out.
        ::close(fd);
        out.detail = lock_path.string() + " is not a private file of this user";
        return out;
    }
    // LOCK_NB returns at once instead of waiting for the other window to close. The kernel drops
    // the lock when the descriptor is closed, also after a crash, so there is no stale lock to
    // clear. On success the descriptor passes to the caller; closing it ends the guard.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        out.kind = GuardOutcome::ALREADY_RUNNING;
        return out;
    }
    out.kind = GuardOutcome::ACQUIRED;
    out.fd = fd;
    return out;
}

namespace autostart {

bool supported() {
    return std::getenv("HOME") != nullptr || std::getenv("XDG_CONFIG_HOME") != nullptr;
}

// With HOME=/home/u and no usable XDG_CONFIG_HOME this gives
// /home/u/.config/autostart/quillmarsh-agent.desktop. A relative or empty XDG_CONFIG_HOME is
// ignored.
fs::path entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    fs::path base;
    if (config && *config && fs::path(config).is_absolute()) {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home ? home : "/") / ".config";
    }
    return base / "autostart" / "quillmarsh-agent.desktop";
}

std::optional<bool> registered() {
    std::error_code ec;
    // The link itself is looked at, not its target, so a dangling link counts as present and then
    // ends as "cannot tell" when the open below fails. A missing file can also be reported through
    // ec, but that is a plain "no"; other errors leave the state unknown.
    const auto status = fs::symlink_status(entry_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::nullopt;
    if (!fs::exists(status)) return false;
    // A Hidden=true entry is how desktops record "switched off" without
    // deleting the file.
    std::ifstream in(entry_path());
    if (!in) return std::nullopt;
    std::string line;
    while (std::getline(in, line))
        if (line == "Hidden=true") return false;
    return true;
}

std::optional<bool> apply(bool wanted, const std::string& launch_command) {
    const fs::path path = entry_path();
    std::error_code ec;
    if (!wanted) {
        // Removing an entry that is not there sets no error, so switching off twice is harmless.
        fs::remove(path, ec);
        if (ec) return std::nullopt;
        return registered();
    }
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::nullopt;
    // launch_command is copied in unchanged, so it must be a single line already quoted for the
    // Exec key. The whole entry is rewritten, which also drops a Hidden=true line and so switches
    // a disabled entry back on.
    const std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quillmarsh\n"
        "Comment=Keeps this device connected to your organisation's firewall\n"
        "Exec=" +
        launch_command +
        "\n"
        "Icon=quillmarsh-agent\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    try {
        atomic_io::atomic_write(path, entry, 0644);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return registered();
}

}  // namespace autostart

std::string login_launch_command() {
    std::error_code ec;
    // The link names the running executable, so a window in /opt/q/bin leads to
    // /opt/q/bin/quillmarsh-agent without relying on PATH.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // The window's own program sits beside quillmarsh-agent, which is the
    // documented way in; fall back to the name on PATH.
    fs::path agent = ec ? fs::path("quillmarsh-agent") : self.parent_path() / "quillmarsh-agent";
    if (!ec && !fs::exists(agent)) agent = "quillmarsh-agent";
    std::string quoted;
    for (char c : agent.string()) {
        // The Exec key's own quoting: a path with spaces or specials stays one word.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    // The flags stay outside the quotes so that they remain separate words; --trayonly is one of
    // the names parse_options() accepts for starting without a window.
    return "\"" + quoted + "\" --gui --trayonly";
}

}  // namespace quillmarsh::desktop
