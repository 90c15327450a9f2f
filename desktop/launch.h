// The parts of the desktop program's start-up that need no widget toolkit:
// the command line, the per-user single-instance guard and the login item.
// They are kept apart so they can be tested (and reasoned about) without a
// display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmarsh::desktop {

inline constexpr const char* APP_DESCRIPTION = "Quillmarsh Agent";
inline constexpr const char* WINDOW_TITLE = "Quillmarsh";
inline constexpr int WINDOW_WIDTH = 880;
inline constexpr int WINDOW_HEIGHT = 620;
inline constexpr int WINDOW_MIN_WIDTH = 720;
inline constexpr int WINDOW_MIN_HEIGHT = 520;
inline constexpr int WIZARD_DELAY_MS = 400;
inline constexpr const char* DEFAULT_COMPLEXITY = "novice";
inline constexpr const char* DEFAULT_NOTIFICATION_LEVEL = "normal";
inline constexpr const char* SPLASH_LOGO = "quillmarsh-512.png";

inline constexpr const char* ALREADY_RUNNING_WARNING =
    "Quillmarsh is already running for this user \u2014 exiting instead of starting a second "
    "window and a second status poll. Use the tray icon to reach the running one.";

struct Options {
    bool debug = false;
    std::string theme = "system";  // dark, light or system
    bool tray_only = false;
};

// True when --selfcheck appears anywhere: it is honoured before any parsing.
bool wants_selfcheck(const std::vector<std::string>& args);

// Parses argv without the program name. On --help, or on anything the parser
// refuses, the text to print and the exit status (0 for help, 2 for usage
// errors) come back in place of options.
struct ParseOutcome {
    std::optional<Options> options;
    int exit_code = 0;
    std::string message;
};
ParseOutcome parse_options(const std::vector<std::string>& args);

// The single-instance guard. The lock lives in $XDG_RUNTIME_DIR, which only
// this user can write. Without one it falls back to the temporary folder, where
// anyone may create files: there the lock file must be a regular file owned by
// this user with no group or other access, and is never reached through a
// link, so another account cannot pre-create it and keep this user's window
// from starting.
struct GuardOutcome {
    enum Kind { ACQUIRED, ALREADY_RUNNING, SKIPPED } kind = SKIPPED;
    std::string detail;  // why the guard was skipped
    int fd = -1;         // kept open for the life of the process when acquired
};
std::filesystem::path lock_file_path();
GuardOutcome acquire_single_instance(const std::filesystem::path& lock_path);

// The per-user login item, an XDG autostart entry. apply() writes or removes it
// and answers what is in force afterwards (none when that cannot be told).
namespace autostart {
bool supported();
std::filesystem::path entry_path();
std::optional<bool> registered();
std::optional<bool> apply(bool wanted, const std::string& launch_command);
}  // namespace autostart

// The quillmarsh-agent command line that starts this window at sign-in.
std::string login_launch_command();

}  // namespace quillmarsh::desktop
