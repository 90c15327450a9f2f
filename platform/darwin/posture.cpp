/*
 * Gathers posture signals by running system tools and testing paths through the callables in
 * Sources, which host_sources() binds to the real machine. collect() runs the probes one after
 * another, each inside guarded(), and the parse functions turn tool output into optional values.
 * An empty optional means the signal could not be determined; it travels unchanged through the
 * probes and ends as null under its key, so unknown is never reported as false.
 */
#include "platform/darwin/posture.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/backends/posture_probe.h"
#include "platform/posix/command_runner.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::os_darwin {

namespace {

using text::lower;
using text::trim;

log_router::Logger posture_logger() {
    return log_router::get_logger("posture", "darwin");
}

Json optional_json(const std::optional<bool>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optional_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// T is taken from the fallback, so the fallback's type also fixes what the probe's result is
// converted to.
template <class T, class F>
T guarded(const char* name, T fallback, F&& probe) noexcept {
    return platform_dispatch::guarded_probe(posture_logger(), name, std::move(fallback),
                                            std::forward<F>(probe));
}

// Prefers the session's login name and falls back to the password entry of the effective user,
// since a process without a login session has no login name.
std::optional<std::string> login_name() {
    char name[256];
    if (::getlogin_r(name, sizeof name) == 0 && name[0] != '\0') return std::string(name);
    // getpwuid_r: the buffer size the system suggests, with a fallback for
    // systems that do not say.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // name points into buffer and must be copied before the return.
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
        return std::string(found->pw_name);
    return std::nullopt;
}

std::optional<std::string> kernel_product_version() {
#if defined(__APPLE__)
    char version[64];
    size_t size = sizeof version;
    // size goes in as the capacity and comes back as the bytes written, terminator included:
    // "14.5" gives 5, and an empty string gives 1 and is rejected. strnlen then cuts the
    // terminator off.
    if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) == 0 && size > 1)
        return std::string(version, strnlen(version, size));
#endif
    return std::nullopt;
}

}  // namespace

// Matches the phrase anywhere in the text and in any letter case; output with neither phrase is
// unknown, not off.
std::optional<bool> parse_filevault(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string lowered = lower(*text);
    if (lowered.find("filevault is on") != std::string::npos) return true;
    if (lowered.find("filevault is off") != std::string::npos) return false;
    return std::nullopt;
}

// Expects a parenthesised list and asks whether it is empty: "(" and ")" with only white space
// between gives true, an entry between them gives false. Text that does not open with a
// parenthesis is unknown, so an unexpected answer never passes for an up-to-date system.
std::optional<bool> parse_recommended_updates(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string body = trim(*text);
    if (body.empty() || body.front() != '(') return std::nullopt;
    body.erase(0, 1);
    if (!body.empty() && body.back() == ')') body.pop_back();
    return trim(body).empty();
}

std::optional<bool> parse_ask_for_password(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string value = trim(*text);
    if (value == "1") return true;
    if (value == "0") return false;
    return std::nullopt;
}

// Folds an empty argv, a program not found, a failed run and an exception from the runner into
// nullopt, so the parsers have one case for no answer. Output printed by a command that failed is
// dropped.
std::optional<std::string> run_command(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds timeout) {
    if (argv.empty()) return std::nullopt;
    auto program = os_posix::find_program(argv[0]);
    if (!program) return std::nullopt;
    std::vector<std::string> resolved = argv;
    resolved[0] = *program;
    os_posix::CommandOptions options;
    options.timeout = timeout;
    // `defaults` reads the preferences of the account it runs as, located
    // through its home folder.
    std::vector<std::string> env = {std::string("PATH=") + os_posix::SYSTEM_SEARCH_PATH,
                                    "LC_ALL=C"};
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        env.push_back(std::string("HOME=") + home);
    // LC_ALL=C asks the tools for untranslated text, which the English phrases in parse_filevault
    // depend on.
    options.env = env;
    try {
        auto result = os_posix::run_command(resolved, options);
        if (!result.ok()) return std::nullopt;
        return result.out;
    } catch (const std::exception& error) {
        posture_logger()->debug("could not run {}: {}", argv[0], error.what());
        return std::nullopt;
    }
}

Sources host_sources() {
    Sources sources;
    // A lambda, because a pointer to run_command would not carry its default timeout.
    sources.run = [](const std::vector<std::string>& argv) { return run_command(argv); };
    sources.path_exists = [](const std::string& path) {
        struct stat info {};
        // stat follows links, so a dangling link counts as absent, as does a path that cannot be
        // examined.
        return ::stat(path.c_str(), &info) == 0;
    };
    sources.process_user = login_name;
    sources.reported_product_version = kernel_product_version;
    return sources;
}

DarwinPosture::DarwinPosture(Sources sources) : sources_(std::move(sources)) {}

std::optional<bool> DarwinPosture::disk_encrypted() {
    return parse_filevault(sources_.run(FILEVAULT_ARGV));
}

// Blank output from the version command counts as no answer and leads on to the second source,
// which is optional: calling an empty std::function would throw.
std::optional<std::string> DarwinPosture::os_version() {
    if (auto out = sources_.run(VERSION_ARGV)) {
        std::string version = trim(*out);
        if (!version.empty()) return version;
    }
    if (sources_.reported_product_version) {
        if (auto reported = sources_.reported_product_version()) {
            std::string version = trim(*reported);
            if (!version.empty()) return version;
        }
    }
    return std::nullopt;
}

std::optional<bool> DarwinPosture::os_patch_ok() {
    // The cached list, not the update service: asking the service needs the
    // network and can take far longer than the connect path allows.
    return parse_recommended_updates(sources_.run(RECOMMENDED_UPDATES_ARGV));
}

std::optional<std::string> DarwinPosture::console_user() {
    auto out = sources_.run(CONSOLE_USER_ARGV);
    if (!out) return std::nullopt;
    std::string name = trim(*out);
    if (name.empty()) return std::nullopt;
    return name;
}

// The password setting read here belongs to the account this process runs as, so it describes the
// screen only when that account is also the console user. With root running the process and
// another user at the console the answer is unknown, and the setting is not read.
std::optional<bool> DarwinPosture::screen_lock() {
    auto console = console_user();
    if (!console) return std::nullopt;
    auto me = sources_.process_user ? sources_.process_user() : std::nullopt;
    if (!me || *me != *console) return std::nullopt;
    return parse_ask_for_password(sources_.run(ASK_FOR_PASSWORD_ARGV));
}

bool DarwinPosture::xprotect_present() {
    return std::any_of(XPROTECT_PATHS.begin(), XPROTECT_PATHS.end(),
                       [this](const char* path) { return sources_.path_exists(path); });
}

std::optional<bool> DarwinPosture::av_present() {
    return std::nullopt;
}

Json DarwinPosture::collect() noexcept {
    try {
        // Each probe has its own guard, so one that throws yields its fallback and the next still
        // runs.
        const auto disk =
            guarded("disk_encrypted", std::optional<bool>(), [this] { return disk_encrypted(); });
        const auto lock =
            guarded("screen_lock", std::optional<bool>(), [this] { return screen_lock(); });
        const auto version =
            guarded("os_version", std::optional<std::string>(), [this] { return os_version(); });
        const auto patch =
            guarded("os_patch_ok", std::optional<bool>(), [this] { return os_patch_ok(); });
        const auto av =
            guarded("av_present", std::optional<bool>(), [this] { return av_present(); });
        // The fallback is a plain false, so a probe that threw looks the same here as XProtect not
        // being found.
        const bool xprotect =
            guarded("xprotect_present", false, [this] { return xprotect_present(); });
        // Runs the console command again, apart from the run inside screen_lock(), so a null
        // screen_lock can be told from an unknown console user.
        const bool console_known =
            guarded("console_user", false, [this] { return console_user().has_value(); });

        Json out = Json::object();
        out["disk_encrypted"] = optional_json(disk);
        out["screen_lock"] = optional_json(lock);
        out["os_version"] = optional_json(version);
        out["os_patch_ok"] = optional_json(patch);
        out["av_present"] = optional_json(av);
        // Absence settles health as false; presence alone says nothing about it, so a true or
        // unknown av_present gives null.
        out["av_healthy"] = (av && !*av) ? Json(false) : Json(nullptr);
        Json raw = Json::object();
        raw["collector"] = "darwin";
        raw["product_version"] = optional_json(version);
        raw["xprotect_present"] = xprotect;
        raw["console_user_known"] = console_known;
        // True for on and off alike: FileVault off gives disk_encrypted false with
        // filevault_checked true, while unreadable output gives null and false.
        raw["filevault_checked"] = disk.has_value();
        out["raw"] = std::move(raw);
        return out;
    } catch (...) {
        // Only allocation can land here; an empty answer is the honest one.
        return Json::object();
    }
}

}  // namespace quillmarsh::os_darwin
