// Whether this desktop session locks its screen, read from the session's own
// settings by the person's desktop program (the root service has no session
// and cannot read them).
//
// Only settings that decide locking count: GNOME's lock-enabled and
// idle-delay, KDE's kscreenlockerrc, or logind saying the session is locked
// right now. That some locker answers on the session bus says nothing about
// whether it ever locks, so it never counts. Anything else is unknown.
//
// The parsers take what the programs printed, so each case is tested on
// recorded text; `read_session_screen_lock` does the asking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::os_linux {

// "true" / "false" as `gsettings get` prints a boolean.
std::optional<bool> parse_gsettings_bool(std::string_view text);
// "uint32 300" as `gsettings get` prints an unsigned value.
std::optional<unsigned long> parse_gsettings_uint(std::string_view text);

// GNOME: locks when lock-enabled is true, the screen blanks at all
// (idle-delay above 0) and the administrator did not disable locking.
std::optional<bool> gnome_screen_lock(const std::optional<std::string>& lock_enabled,
                                      const std::optional<std::string>& idle_delay,
                                      const std::optional<std::string>& lockdown_disabled);

// KDE: the [Daemon] group of kscreenlockerrc, the system file first, the
// user's over it unless the system marked the group or key immutable
// ([$i]). Autolock (default true) and Timeout in minutes (default 5, 0 means
// never). Null when neither file could be read.
std::optional<bool> kde_screen_lock(const std::optional<std::string>& system_rc,
                                    const std::optional<std::string>& user_rc);

// `loginctl show-session ID -p LockedHint`: a session locked now has a
// working locker; unlocked says nothing about later.
std::optional<bool> logind_screen_lock(std::string_view show_session);

struct ScreenLockReading {
    std::optional<bool> locks;
    std::string source;  // "gnome-settings", "kde-kscreenlockerrc", "logind", or empty
};

struct SessionSources {
    // Runs a program in this session and gives what it printed, or null when
    // it is not installed or failed.
    std::function<std::optional<std::string>(const std::vector<std::string>& argv)> run;
    std::function<std::optional<std::string>(const std::string& path)> read_text;
    std::function<std::optional<std::string>(const std::string& name)> env;
};
SessionSources host_session_sources();

ScreenLockReading read_session_screen_lock(const SessionSources& sources = host_session_sources());

}  // namespace quillmarsh::os_linux
