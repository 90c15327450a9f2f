/*
 * Decides at run time whether this process may change the host. is_root asks the system for its
 * privilege, dryrun_flag_set reads the environment, and may_mutate_host joins the two; is_dry_run
 * is its exact negation and require_host_mutation turns a "no" into an exception.
 */
#include "dryrun.h"

#include <cstdlib>

#include "errors.h"
#include "log_router.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace quillmarsh::dryrun {

bool is_root() noexcept {
#ifdef _WIN32
    // Either query failing answers false, so an unknown privilege leads to the dry path.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        log_router::get_named_logger("dryrun")->debug(
            "could not resolve Windows elevation; assuming not elevated");
        return false;
    }
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool ok =
        GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) != 0;
    // Closed before ok is tested, so the failure path releases the token too.
    CloseHandle(token);
    if (!ok) {
        log_router::get_named_logger("dryrun")->debug(
            "could not resolve Windows elevation; assuming not elevated");
        return false;
    }
    return elevation.TokenIsElevated != 0;
#else
    return geteuid() == 0;
#endif
}

bool dryrun_flag_set() noexcept {
    const char* value = std::getenv(DRYRUN_ENV);
    // Any non-empty value counts: "0" and "false" also set the flag.
    return value != nullptr && *value != '\0';
}

bool may_mutate_host() noexcept { return is_root() && !dryrun_flag_set(); }

bool is_dry_run() noexcept { return !may_mutate_host(); }

void require_host_mutation(const std::string& description) {
    if (may_mutate_host()) return;
    throw DryRunRefused(
        "refusing to " + description + ": not root, or QUILLMARSH_AGENT_DRYRUN is set",
        DRYRUN_REFUSED_REASON);
}

const char* platform_id() noexcept {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

Json describe() {
    Json out = Json::object();
    out["is_root"] = is_root();
    out["dryrun_flag"] = dryrun_flag_set();
    out["may_mutate_host"] = may_mutate_host();
    out["platform"] = platform_id();
    return out;
}

}  // namespace quillmarsh::dryrun
