// Reading a grant's sites for display: which one is primary, and a roll-up of
// the per-site results of the last reconcile.
#pragma once

#include "utils/json.h"

namespace quillmarsh::site_plan {

// The grant's primary site entry: the one named by `home_site_id`, else the
// first site. Null without a grant or without sites.
Json primary_site(const Json& grant);

// Counts per site state and the names of sites the user cannot reach now
// (failed or unavailable), in result order:
// {"total", "connected", "failed", "unavailable", "idle", "no_apps", "unreachable"}.
Json summarize(const Json& sites);

}  // namespace quillmarsh::site_plan
