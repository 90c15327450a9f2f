/*
 * Turns a pane token into a desktop settings program and starts it in the caller's session.
 * open_pane_in_session takes an answer that asks for this, looks the token up in the fixed table,
 * lets choose_pane_command pick an installed program for the current desktop and hands its argv to
 * start_detached. A refusal or a failed start becomes text in `reason`, beside the `where`
 * sentence the person can follow by hand.
 */
#include "platform/linux/settings_pane.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/posix/command_runner.h"

extern char** environ;

namespace quillmarsh::os_linux {

namespace {

struct Candidate {
    std::vector<std::string> argv;
    const char* desktop;  // the desktop it belongs to, or "" for any
};

struct Pane {
    const char* where;
    std::vector<Candidate> commands;
};

// Candidates stand in order of preference, since choose_pane_command takes the first that fits.
// The function-local static is built on first use and not changed afterwards, so iterators into it
// stay valid.
const std::map<std::string, Pane>& panes() {
    static const std::map<std::string, Pane> table = {
        {"lock_screen",
         {"Open Settings, then Privacy and Screen Lock (GNOME) or Workspace Behaviour and Screen "
          "Locking (KDE), and turn on automatic screen lock.",
          {{{"gnome-control-center", "screen"}, "GNOME"},
           {{"systemsettings", "kcm_screenlocker"}, "KDE"},
           {{"systemsettings5", "kcm_screenlocker"}, "KDE"}}}},
        {"software_update",
         {"Open Software (or Discover), go to Updates and install what is waiting; then restart "
          "if asked. An administrator can also run: sudo apt update && sudo apt upgrade",
          {{{"gnome-software", "--mode=updates"}, "GNOME"},
           {{"plasma-discover", "--mode", "Update"}, "KDE"},
           {{"update-manager"}, ""}}}},
        {"firewall",
         {"Open your firewall settings (Firewall in System Settings, or the Firewall "
          "Configuration program) and turn the firewall on.",
          {{{"systemsettings", "kcm_firewall"}, "KDE"},
           {{"firewall-config"}, ""},
           {{"gufw"}, ""}}}},
        {"privacy_security",
         {"Disk encryption is set up when the system is installed; antivirus (ClamAV) is "
          "installed by an administrator. Ask your IT team for help with this one.",
          {{{"gnome-control-center", "firmware-security"}, "GNOME"}, {{"systemsettings"}, "KDE"}}}},
    };
    return table;
}

// Compares whole items between colons, so a desktop name that merely contains the token does not
// match. For "ubuntu:GNOME" (12 characters) the first item ends at 6, pos moves to 7, and the
// second item, up to 12, equals "GNOME". Without a match pos would become 13 and end the loop.
bool desktop_has(const std::string& list, const char* token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto end = list.find(':', pos);
        if (end == std::string::npos) end = list.size();
        if (list.compare(pos, end - pos, token) == 0) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

std::string pane_where(const std::string& pane) {
    auto it = panes().find(pane);
    return it == panes().end() ? std::string() : it->second.where;
}

bool is_known_pane(const std::string& pane) {
    return panes().count(pane) > 0;
}

std::optional<std::vector<std::string>> choose_pane_command(
    const std::string& pane, const std::string& current_desktop,
    const std::function<bool(const std::string& program)>& has_program) {
    auto it = panes().find(pane);
    if (it == panes().end()) return std::nullopt;
    // This desktop's own panels first, then any that is installed.
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& candidate : it->second.commands) {
            const bool own = *candidate.desktop && desktop_has(current_desktop, candidate.desktop);
            // Pass 0 keeps the desktop's own candidates and pass 1 the rest, so each is tried at
            // most once. For software_update on "KDE", plasma-discover is tried first, then
            // gnome-software and update-manager in table order.
            if ((pass == 0) != own) continue;
            if (has_program(candidate.argv[0])) return candidate.argv;
        }
    }
    return std::nullopt;
}

std::string start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return "nothing to start";
    const char* path = std::getenv("PATH");
    const auto program = os_posix::find_program(argv[0], path && *path ? path : "/usr/bin:/bin");
    if (!program) return argv[0] + " is not installed";

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execve does no PATH search, so the full path replaces argv[0]. The pointers borrow from argv
    // and program, and the array is finished before the fork so that the child need not allocate
    // memory.
    args[0] = const_cast<char*>(program->c_str());
    args.push_back(nullptr);

    // The grandchild reports a failed exec through a close-on-exec pipe; a
    // successful exec closes it with nothing written.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::strerror(errno);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return std::strerror(errno);
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        // The second fork leaves a process that is not a session leader, so it cannot gain a
        // controlling terminal by opening one. The middle child exits at once, which keeps the
        // wait below short.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            // If the caller had descriptor 0 or 1 closed, open may return that very number;
            // closing it would undo the redirection.
            if (null_fd > 2) ::close(null_fd);
        }
        ::execve(args[0], args.data(), environ);
        const int error = errno;
        [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    // The parent's write end had to be closed first: while it stayed open, the read below would
    // never see end of file after a successful exec.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) return std::strerror(error);
    // Nothing read means either a successful exec or no grandchild at all; the middle child's exit
    // code, 1 when its fork failed, tells them apart.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "could not start it";
    return {};
}

Json open_pane_in_session(const Json& answer) {
    if (!answer.is_object() || answer.value("opened", false) ||
        answer.value("open_in_session", false) != true)
        return answer;
    const Json pane_value = answer.value("pane", Json());
    Json out = answer;
    out.erase("open_in_session");
    out["opened"] = false;
    if (!pane_value.is_string() || !is_known_pane(pane_value.get<std::string>())) {
        out["reason"] = "no settings page is known for this";
        out["argv"] = nullptr;
        return out;
    }
    const std::string pane = pane_value.get<std::string>();
    if (!out.value("where", Json()).is_string()) out["where"] = pane_where(pane);

    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    const char* path = std::getenv("PATH");
    const std::string search = path && *path ? path : "/usr/bin:/bin";
    const auto argv = choose_pane_command(pane, desktop ? desktop : "", [&](const std::string& p) {
        return os_posix::find_program(p, search).has_value();
    });
    if (!argv) {
        out["reason"] = "no settings program for this is installed";
        out["argv"] = nullptr;
        return out;
    }
    // Recorded before the two refusals below, so the answer names the command even when nothing is
    // started.
    out["argv"] = *argv;
    // Raised with sudo or pkexec from the person's session: a settings
    // program started now would run as root in their desktop.
    if (::geteuid() == 0 && (std::getenv("SUDO_UID") || std::getenv("PKEXEC_UID"))) {
        out["reason"] = "not opened with administrator rights: run this without sudo";
        return out;
    }
    if (out.value("dry_run", false) == true) {
        out["reason"] = "dry run: nothing was started";
        return out;
    }
    const std::string failure = start_detached(*argv);
    out["opened"] = failure.empty();
    out["reason"] = failure.empty() ? Json(nullptr) : Json(failure);
    return out;
}

}  // namespace quillmarsh::os_linux
