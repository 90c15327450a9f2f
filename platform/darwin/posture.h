// Which security facts this Mac can establish: FileVault, the screen lock,
// the macOS version, pending recommended updates, and antivirus.
//
// Only reads, never raises, and answers null whenever a source gives no clear
// answer: the broker treats null as failing, which is safer than a guessed
// true. Every parser yields null on text it does not recognise, so an
// unexpected output format fails a check instead of passing it. The parsers
// are pure; the collector reaches the host only through `Sources`, so all of
// it but the system calls runs on any POSIX machine.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/backends/posture.h"
#include "utils/json.h"

namespace quillmarsh::os_darwin {

// Bound on every command the collector runs.
inline constexpr std::chrono::seconds COMMAND_TIMEOUT{5};

inline constexpr std::array<const char*, 2> XPROTECT_PATHS = {
    "/Library/Apple/System/Library/CoreServices/XProtect.bundle",
    "/System/Library/CoreServices/XProtect.bundle"};

inline const std::vector<std::string> FILEVAULT_ARGV = {"fdesetup", "status"};
inline const std::vector<std::string> VERSION_ARGV = {"sw_vers", "-productVersion"};
inline const std::vector<std::string> RECOMMENDED_UPDATES_ARGV = {
    "defaults", "read", "/Library/Preferences/com.apple.SoftwareUpdate", "RecommendedUpdates"};
inline const std::vector<std::string> CONSOLE_USER_ARGV = {"stat", "-f", "%Su", "/dev/console"};
inline const std::vector<std::string> ASK_FOR_PASSWORD_ARGV = {
    "defaults", "read", "com.apple.screensaver", "askForPassword"};

// "fdesetup status": true when it says FileVault is on, false when off, null
// otherwise (an encryption still in progress says neither).
std::optional<bool> parse_filevault(const std::optional<std::string>& text);
// The cached RecommendedUpdates array: true when empty, false when it holds
// entries, null for anything that is not an array (a cache never written
// does not mean the machine is up to date).
std::optional<bool> parse_recommended_updates(const std::optional<std::string>& text);
// "askForPassword": "1" true, "0" false, anything else null.
std::optional<bool> parse_ask_for_password(const std::optional<std::string>& text);

// Runs one command (program name first, looked up in the system folders)
// and gives its standard output; null when the program is missing, cannot
// start, overruns the time-out or exits non-zero.
std::optional<std::string> run_command(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout = COMMAND_TIMEOUT);

// Everything the collector asks of the host.
struct Sources {
    std::function<std::optional<std::string>(const std::vector<std::string>&)> run;
    std::function<bool(const std::string&)> path_exists;
    // The login name of this process, else the name of its user id.
    std::function<std::optional<std::string>()> process_user;
    // The product version the operating system reports to the process.
    std::function<std::optional<std::string>()> reported_product_version;
};

// The real host: run_command, the file system, getlogin/getpwuid, and on
// macOS the kernel's product version.
Sources host_sources();

class DarwinPosture : public platform_dispatch::PostureBackend {
  public:
    explicit DarwinPosture(Sources sources = host_sources());

    // `disk_encrypted`, `screen_lock`, `os_version`, `os_patch_ok`,
    // `av_present`, `av_healthy` (each possibly null) and `raw`.
    Json collect() noexcept override;

    std::optional<bool> disk_encrypted();
    std::optional<std::string> os_version();
    std::optional<bool> os_patch_ok();
    // Null unless this process runs as the person at the console: any other
    // user (root, in the service) would read its own preferences instead.
    std::optional<bool> screen_lock();
    std::optional<std::string> console_user();
    bool xprotect_present();
    // Always null: XProtect is on every Mac, so it proves nothing the
    // organisation relies on.
    std::optional<bool> av_present();

  private:
    Sources sources_;
};

}  // namespace quillmarsh::os_darwin
