/*
 * Reads the environment, settings files and command output of a desktop session and reduces them
 * to one answer: locks, does not lock, or unknown. The parsers are pure functions over text, and
 * null means "cannot tell" all the way up. read_session_screen_lock picks the desktop from
 * XDG_CURRENT_DESKTOP, fetches the raw text through the callables in SessionSources, and passes it
 * to the GNOME, KDE or logind function. A desktop that gives no answer falls through to the next
 * source, with logind last. host_session_sources supplies the callables that touch the real
 * system.
 */
#include "platform/linux/session_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <system_error>

#include "platform/posix/command_runner.h"
#include "utils/text.h"

// Declared at global scope because inside the namespace the name would mean a different variable
// from the C library's.
extern char** environ;

namespace quillmarsh::os_linux {

namespace {

using text::trim_view;

// Every line of `text`, trimmed.
template <class F>
void for_each_line(std::string_view input, F&& each) {
    text::for_each_line(input, [&](std::string_view line) { each(trim_view(line)); });
}

// Accepts digits only, so a sign, a unit or an empty text gives null, not zero.
std::optional<unsigned long> parse_number(std::string_view text) {
    text = trim_view(text);
    // Twelve digits keep the value below 10^12, which a 64-bit unsigned long holds without
    // wrapping.
    if (text.empty() || text.size() > 12) return std::nullopt;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value;
}

// The match is case-sensitive, and any other word gives null, which kde_screen_lock reports as
// unknown.
std::optional<bool> parse_kconfig_bool(std::string_view text) {
    text = trim_view(text);
    if (text == "true" || text == "1" || text == "on" || text == "yes") return true;
    if (text == "false" || text == "0" || text == "off" || text == "no") return false;
    return std::nullopt;
}

// Owns its text, so the map built from these does not depend on the file contents it was parsed
// from.
struct KValue {
    std::string value;
    bool immutable = false;
};

// The [Daemon] group of a KConfig file. `file_immutable` is set when the
// whole file is marked [$i].
std::map<std::string, KValue> kconfig_daemon_group(std::string_view text, bool& file_immutable) {
    std::map<std::string, KValue> out;
    bool in_group = false, group_immutable = false, before_groups = true;
    for_each_line(text, [&](std::string_view line) {
        if (line.empty() || line.front() == '#') return;
        if (line.front() == '[') {
            // The mark covers the whole file only ahead of the first group header. Further down,
            // the same line is handled as a header and ends the [Daemon] group.
            if (before_groups && line == "[$i]") {
                file_immutable = true;
                return;
            }
            before_groups = false;
            // Compares just the first 8 characters, so that "[Daemon][$i]" also opens the group;
            // the next line then looks for the mark.
            in_group = line.substr(0, 8) == "[Daemon]";
            group_immutable = in_group && line.find("[$i]") != std::string_view::npos;
            return;
        }
        if (!in_group) return;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        std::string_view key = trim_view(line.substr(0, eq));
        bool immutable = group_immutable;
        // Splits the bracketed suffix off the key: "Timeout[$i]=10" is stored as key "Timeout",
        // value "10", immutable. Another $ flag, as in "Timeout[$e]", is dropped without making
        // the key immutable.
        if (const auto mark = key.find('['); mark != std::string_view::npos) {
            immutable = immutable || key.substr(mark).find("$i") != std::string_view::npos;
            // Localised keys ("Key[de]") are not the ones we read.
            if (key.substr(mark).find('$') == std::string_view::npos) return;
            key = key.substr(0, mark);
        }
        // A key that appears twice keeps its last value and that line's immutable flag.
        out[std::string(key)] = {std::string(trim_view(line.substr(eq + 1))), immutable};
    });
    return out;
}

// Compares whole colon-separated items, not substrings: "ubuntu:GNOME" contains "GNOME", while
// "GNOME-Classic" does not.
bool has_token(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        auto end = list.find(':', pos);
        if (end == std::string_view::npos) end = list.size();
        if (list.substr(pos, end - pos) == token) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

std::optional<bool> parse_gsettings_bool(std::string_view text) {
    text = trim_view(text);
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
}

std::optional<unsigned long> parse_gsettings_uint(std::string_view text) {
    text = trim_view(text);
    constexpr std::string_view type = "uint32 ";
    // The type prefix is optional: "uint32 300" and "300" both give 300.
    if (text.substr(0, type.size()) == type) text.remove_prefix(type.size());
    return parse_number(text);
}

std::optional<bool> gnome_screen_lock(const std::optional<std::string>& lock_enabled,
                                      const std::optional<std::string>& idle_delay,
                                      const std::optional<std::string>& lockdown_disabled) {
    const auto enabled = lock_enabled ? parse_gsettings_bool(*lock_enabled) : std::nullopt;
    if (!enabled) return std::nullopt;
    // A lockdown value that is missing or unparsable counts as "not disabled"; only a clear "true"
    // overrides lock-enabled.
    if (lockdown_disabled && parse_gsettings_bool(*lockdown_disabled) == true) return false;
    // Locking switched off settles the answer, so a missing idle-delay matters only past this
    // point.
    if (!*enabled) return false;
    const auto delay = idle_delay ? parse_gsettings_uint(*idle_delay) : std::nullopt;
    if (!delay) return std::nullopt;
    // 0 is "never": the screen never blanks, so it never locks by itself.
    return *delay > 0;
}

std::optional<bool> kde_screen_lock(const std::optional<std::string>& system_rc,
                                    const std::optional<std::string>& user_rc) {
    if (!system_rc && !user_rc) return std::nullopt;
    bool system_immutable = false, user_immutable = false;
    auto merged = system_rc ? kconfig_daemon_group(*system_rc, system_immutable)
                            : std::map<std::string, KValue>();
    if (user_rc && !system_immutable) {
        for (auto& [key, value] : kconfig_daemon_group(*user_rc, user_immutable)) {
            auto it = merged.find(key);
            // An immutable system key wins over the user's: with "Timeout[$i]=10" in the system
            // file and "Timeout=0" in the user's, 10 stays.
            if (it != merged.end() && it->second.immutable) continue;
            merged[key] = value;
        }
    }
    // The locker's own defaults when a key is not set.
    bool autolock = true;
    unsigned long timeout = 5;
    if (auto it = merged.find("Autolock"); it != merged.end()) {
        auto value = parse_kconfig_bool(it->second.value);
        // A key that is present but unreadable makes the whole answer unknown instead of falling
        // back to the default.
        if (!value) return std::nullopt;
        autolock = *value;
    }
    if (auto it = merged.find("Timeout"); it != merged.end()) {
        auto value = parse_number(it->second.value);
        if (!value) return std::nullopt;
        timeout = *value;
    }
    return autolock && timeout > 0;
}

// Gives true or null, never false, because an unlocked session does not show that locking is off.
std::optional<bool> logind_screen_lock(std::string_view show_session) {
    std::optional<bool> out;
    for_each_line(show_session, [&](std::string_view line) {
        if (line == "LockedHint=yes") out = true;
    });
    return out;
}

// The lambdas capture nothing, so the returned object stays usable after this call ends.
SessionSources host_session_sources() {
    SessionSources sources;
    sources.run = [](const std::vector<std::string>& argv) -> std::optional<std::string> {
        if (argv.empty()) return std::nullopt;
        const auto program = os_posix::find_program(argv[0]);
        if (!program) return std::nullopt;
        std::vector<std::string> full = argv;
        full[0] = *program;
        // gsettings reaches dconf through this session's bus and runtime
        // folder: the child keeps our environment.
        os_posix::CommandOptions options;
        // The limit applies to each command, and a GNOME reading runs three of them in turn.
        options.timeout = std::chrono::seconds(5);
        std::vector<std::string> env;
        // The check on item covers a null environ, which clearenv can leave behind.
        for (char** item = environ; item && *item; ++item) env.emplace_back(*item);
        options.env = std::move(env);
        try {
            auto result = os_posix::run_command(full, options);
            if (!result.ok()) return std::nullopt;
            return result.out;
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    };
    sources.read_text = [](const std::string& path) -> std::optional<std::string> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return std::nullopt;
        std::string out;
        std::array<char, 4096> chunk;
        // Stops reading at about 256 KiB, so an oversized file cannot fill memory; the rest is
        // ignored.
        while (out.size() < (256u << 10)) {
            const ssize_t got = ::read(fd, chunk.data(), chunk.size());
            if (got <= 0) break;
            out.append(chunk.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        return out;
    };
    sources.env = [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
    return sources;
}

ScreenLockReading read_session_screen_lock(const SessionSources& sources) {
    // Unset and empty variables both come back as "", so the code below tests only for empty.
    const auto env = [&](const char* name) {
        return sources.env ? sources.env(name).value_or("") : std::string();
    };
    const std::string desktop = env("XDG_CURRENT_DESKTOP");
    const auto run = [&](std::vector<std::string> argv) {
        return sources.run ? sources.run(argv) : std::nullopt;
    };

    if (has_token(desktop, "GNOME") || has_token(desktop, "Unity")) {
        const auto locks = gnome_screen_lock(
            run({"gsettings", "get", "org.gnome.desktop.screensaver", "lock-enabled"}),
            run({"gsettings", "get", "org.gnome.desktop.session", "idle-delay"}),
            run({"gsettings", "get", "org.gnome.desktop.lockdown", "disable-lock-screen"}));
        // Tests whether there is an answer, not whether it is true: a definite "does not lock" is
        // returned here too.
        if (locks) return {locks, "gnome-settings"};
    }
    if (has_token(desktop, "KDE")) {
        std::string config_home = env("XDG_CONFIG_HOME");
        // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require, and
        // $HOME/.config is used.
        if (config_home.empty() || config_home.front() != '/') {
            const std::string home = env("HOME");
            config_home = home.empty() ? std::string() : home + "/.config";
        }
        const auto read = [&](const std::string& path) {
            return sources.read_text && !path.empty() && path.front() == '/'
                       ? sources.read_text(path)
                       : std::nullopt;
        };
        const auto locks = kde_screen_lock(
            read("/etc/xdg/kscreenlockerrc"),
            config_home.empty() ? std::nullopt : read(config_home + "/kscreenlockerrc"));
        if (locks) return {locks, "kde-kscreenlockerrc"};
    }
    const std::string session = env("XDG_SESSION_ID");
    // The id becomes a loginctl argument, so only letters and digits pass; a value starting with
    // "-" could be taken as an option.
    const bool plain_id =
        !session.empty() && session.size() < 64 &&
        session.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string::npos;
    if (plain_id) {
        if (auto shown = run({"loginctl", "show-session", session, "-p", "LockedHint"}))
            if (auto locks = logind_screen_lock(*shown)) return {locks, "logind"};
    }
    return {std::nullopt, ""};
}

}  // namespace quillmarsh::os_linux
