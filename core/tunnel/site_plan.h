// How a grant divides into sites: one entry per site, primary first, each
// with its own interface and apps; the projection of the grant onto one site;
// and, for display, the primary site and a roll-up of per-site results.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::site_plan {

// Every interface the agent makes starts with this, so a later run can find
// the ones an earlier run left up.
inline constexpr const char* INTERFACE_PREFIX = "qmwg";
// The id of the one site of a grant that names its peer in its own fields.
inline constexpr const char* SINGLE_SITE_ID = "default";
inline constexpr const char* SITE_UNAVAILABLE_FALLBACK = "This location isn't available right now.";

// The interface of a site: INTERFACE_PREFIX and 8 hex digits of a hash of the
// site id (12 characters, inside Linux's 15). Derived from the id alone, so a
// site keeps its interface however the grant orders its sites.
std::string interface_for(const std::string& site_id);

// {"sites": [entry...], "orphaned": [app...]}. Entries, primary first and the
// rest in grant order: `site_id`, `name`, `region`, `interface`, `is_primary`,
// `apps`, `connectable` (the grant's and the site's), `blocked_reason`. An
// app goes to the site its `site_id` names, to the primary site when it names
// none, and to `orphaned` when it names a site the grant does not list. A
// grant without `sites` that names its own peer has one site, SINGLE_SITE_ID,
// holding every app.
Json plan(const Json& grant);

// The grant as one site's tunnel sees it: `sites` holds only that site (with
// the grant-wide peer key and client address filled in where the site has
// none), `allowed_apps` only its apps.
Json site_grant(const Json& grant, const Json& entry);

// The grant's primary site entry: the one named by `home_site_id`, else the
// first site. Null without a grant or without sites.
Json primary_site(const Json& grant);

// The routes the tunnels of the sites in `up` carry, worked out the way each
// site's tunnel is rendered: the site's own apps, the resolvers for the
// primary site alone, and
// everything ("0.0.0.0/0", "::/0") for the primary site in full tunnel, which
// only the primary site carries. A site not in `up`, and an app routed to no
// site, carry nothing. CIDR texts, each once.
std::vector<std::string> carried_routes(const Json& grant, const std::set<std::string>& up,
                                        bool full_tunnel, const Json& resolvers,
                                        const Json& resolved_hosts);

// Counts per site state and the names of sites the user cannot reach now
// (failed or unavailable), in result order:
// {"total", "connected", "failed", "unavailable", "idle", "no_apps", "unreachable"}.
Json summarize(const Json& sites);

}  // namespace quillmarsh::site_plan
