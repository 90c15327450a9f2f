// The one predicate that decides whether any code may change the host.
//
// Real host effects happen only for a privileged process with
// QUILLMARSH_AGENT_DRYRUN unset or empty. Anything else takes the dry path.
// Every probe of the host's tools sits behind this guard, so that the outcome
// never depends on what software the current machine happens to have.
#pragma once

#include <string>

#include "json.h"

namespace quillmarsh::dryrun {

inline constexpr const char* DRYRUN_ENV = "QUILLMARSH_AGENT_DRYRUN";
inline constexpr const char* DRYRUN_REFUSED_REASON =
    "This action needs the Quillmarsh service, which isn't running with enough privileges.";

// Effective uid 0 (POSIX) or an elevated token (Windows); resolved on every call.
bool is_root() noexcept;
bool dryrun_flag_set() noexcept;
bool may_mutate_host() noexcept;
bool is_dry_run() noexcept;
// Returns when the host may be changed; raises DryRunRefused otherwise.
void require_host_mutation(const std::string& description);
// is_root, dryrun_flag, may_mutate_host, platform ("linux", "darwin", "win32").
Json describe();
const char* platform_id() noexcept;

}  // namespace quillmarsh::dryrun
