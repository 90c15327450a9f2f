/*
 * Divides a grant among its sites and derives per-site views from that division. The entries made
 * by plan are the shared currency: site_grant takes one and narrows the grant to it, while
 * carried_routes calls plan itself and passes the apps of each site that is up to split_include.
 * The primary site sits at index 0 of the plan, and app placement depends on that. No state is
 * kept between calls; summarize stands apart and only counts per-site results.
 */
#include "site_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "tunnel/split_include.h"

namespace quillmarsh::site_plan {

Json primary_site(const Json& grant) {
    if (!grant.is_object() || !grant.contains("sites") || !grant["sites"].is_array() ||
        grant["sites"].empty())
        return nullptr;
    const Json& sites = grant["sites"];
    // A home id that matches no listed site is not an error; the search falls through to the first
    // site.
    if (grant.contains("home_site_id") && grant["home_site_id"].is_string()) {
        for (const auto& site : sites)
            if (site.is_object() && site.value("site_id", Json()) == grant["home_site_id"])
                return site;
    }
    // Only the first element is tried here, so a first element that is not an object gives null
    // even if later ones are objects.
    return sites.front().is_object() ? sites.front() : Json(nullptr);
}

Json summarize(const Json& sites) {
    Json out = Json::object();
    int total = 0, connected = 0, failed = 0, unavailable = 0, idle = 0, no_apps = 0;
    Json unreachable = Json::array();
    if (sites.is_array()) {
        for (const auto& site : sites) {
            if (!site.is_object()) continue;
            ++total;
            // A site in a state not tested below still counts in the total, so the separate counts
            // can add up to less than it.
            const std::string state = site.value("state", "");
            if (state == "connected") ++connected;
            if (state == "idle") ++idle;
            if (state == "no_apps") ++no_apps;
            if (state == "failed" || state == "unavailable") {
                (state == "failed" ? failed : unavailable)++;
                const Json name = site.value("name", Json());
                unreachable.push_back(name.is_string() ? name : site.value("site_id", Json()));
            }
        }
    }
    out["total"] = total;
    out["connected"] = connected;
    out["failed"] = failed;
    out["unavailable"] = unavailable;
    out["idle"] = idle;
    out["no_apps"] = no_apps;
    out["unreachable"] = unreachable;
    return out;
}

}  // namespace quillmarsh::site_plan

namespace quillmarsh::site_plan {
namespace {

Json text_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? *it : Json(nullptr);
}

}  // namespace

std::string interface_for(const std::string& site_id) {
    // FNV-1a: stable across builds and platforms, unlike std::hash.
    std::uint64_t h = 1469598103934665603ULL;
    // Bytes are read as unsigned so that a non-ASCII id hashes alike whether plain char is signed
    // or not.
    for (unsigned char c : site_id) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    // Folding the high half into the low half lets all 64 bits affect the 32 that are printed.
    // Zero padding keeps the width at eight digits. Changing the constants or the fold renames the
    // interfaces of existing sites.
    return fmt::format("{}{:08x}", INTERFACE_PREFIX, static_cast<std::uint32_t>(h ^ (h >> 32)));
}

Json plan(const Json& grant) {
    Json out = {{"sites", Json::array()}, {"orphaned", Json::array()}};
    if (!grant.is_object()) return out;
    const bool grant_connectable = grant.value("connectable", false) == true;
    const Json apps = grant.value("allowed_apps", Json::array());

    std::vector<Json> sites;
    const Json listed = grant.value("sites", Json::array());
    const bool single = !listed.is_array() || listed.empty();
    if (!single) {
        for (const auto& site : listed)
            if (site.is_object() && site.value("site_id", Json()).is_string())
                sites.push_back(site);
    } else if (grant.contains("target_host")) {
        // The lone entry holds nothing but its id, so its name and region come out null and its
        // connectable follows the grant alone.
        sites.push_back({{"site_id", SINGLE_SITE_ID}});
    }
    // Also reached when the grant lists sites but none is an object with a string id; every app is
    // then orphaned.
    if (sites.empty()) {
        if (apps.is_array()) out["orphaned"] = apps;
        return out;
    }

    std::size_t primary = 0;
    const Json home = single ? Json() : primary_site(grant);
    for (std::size_t i = 0; i < sites.size(); ++i)
        if (home.is_object() && sites[i]["site_id"] == home["site_id"]) primary = i;
    // Moves one element to the front and keeps the others in order: with primary = 2, [a, b, c, d]
    // becomes [c, a, b, d]. Swapping the two would disturb the grant order.
    if (primary != 0)
        std::rotate(sites.begin(), sites.begin() + static_cast<long>(primary),
                    sites.begin() + static_cast<long>(primary) + 1);

    // Maps a site id to its position in entries. It is filled after the rotation, so the positions
    // agree. For a repeated id the last position wins, which matches the last-match search in
    // site_grant.
    std::map<std::string, std::size_t> index;
    Json entries = Json::array();
    for (std::size_t i = 0; i < sites.size(); ++i) {
        const Json& site = sites[i];
        const std::string id = site["site_id"].get<std::string>();
        index[id] = i;
        // Both levels must allow the site. A site that does not say counts as connectable, while a
        // grant that does not say counts as blocked.
        const bool connectable = grant_connectable && site.value("connectable", true) == true;
        Json reason = text_or_null(site, "blocked_reason");
        // The site's own non-empty reason is kept. Otherwise a site blocked on its own gets the
        // fallback text, and one blocked by the grant gets the grant's reason, which may be null.
        if (!connectable && (reason.is_null() || reason.get<std::string>().empty()))
            reason = grant_connectable ? Json(SITE_UNAVAILABLE_FALLBACK)
                                       : text_or_null(grant, "blocked_reason");
        if (connectable) reason = nullptr;
        entries.push_back({{"site_id", id},
                           {"name", text_or_null(site, "name")},
                           {"region", text_or_null(site, "region")},
                           {"interface", interface_for(id)},
                           {"is_primary", i == 0},
                           {"apps", Json::array()},
                           {"connectable", connectable},
                           {"blocked_reason", reason}});
    }
    if (apps.is_array()) {
        for (const auto& app : apps) {
            if (!app.is_object()) continue;
            const Json site_id = app.value("site_id", Json());
            // Index 0 is the primary site after the rotation. With a single site an app's own
            // site_id is ignored, because it could not match the made-up id and the app would end
            // up orphaned.
            if (single || !site_id.is_string()) {
                entries[0]["apps"].push_back(app);
            } else if (auto it = index.find(site_id.get<std::string>()); it != index.end()) {
                entries[it->second]["apps"].push_back(app);
            } else {
                out["orphaned"].push_back(app);
            }
        }
    }
    out["sites"] = entries;
    return out;
}

Json site_grant(const Json& grant, const Json& entry) {
    // Starts from a full copy, so grant fields not overwritten below pass through unchanged.
    Json projected = grant.is_object() ? grant : Json::object();
    const std::string id = entry.value("site_id", "");
    Json site = nullptr;
    const Json listed = projected.value("sites", Json::array());
    if (listed.is_array())
        for (const auto& candidate : listed)
            if (candidate.is_object() && candidate.value("site_id", Json()) == id) site = candidate;
    if (site.is_object()) {
        // The site's own value wins; a missing or null one is filled from the grant.
        for (auto key : {"server_public_key", "assigned_client_ip"})
            if (!site.contains(key) || site[key].is_null())
                if (projected.contains(key)) site[key] = projected[key];
        projected["sites"] = Json::array({site});
    } else {
        // This is the normal path for the single-site entry, whose id is in no list; the peer
        // fields stay at the top level of the copy.
        projected["sites"] = Json::array();
    }
    projected["allowed_apps"] = entry.value("apps", Json::array());
    projected["connectable"] = entry.value("connectable", false) == true;
    projected["blocked_reason"] = entry.value("blocked_reason", Json());
    projected["site_id"] = id;
    return projected;
}

std::vector<std::string> carried_routes(const Json& grant, const std::set<std::string>& up,
                                        bool full_tunnel, const Json& resolvers,
                                        const Json& resolved_hosts) {
    std::vector<std::string> out;
    if (!grant.is_object() || up.empty()) return out;
    const Json sites = plan(grant).value("sites", Json::array());
    for (const auto& entry : sites) {
        if (!entry.is_object() || !entry.value("site_id", Json()).is_string() ||
            up.count(entry["site_id"].get<std::string>()) == 0)
            continue;
        const bool primary = entry.value("is_primary", false) == true;
        // A secondary site keeps its split routes even in full tunnel, so only one tunnel claims
        // the default routes.
        const bool full = full_tunnel && primary;
        const Json built =
            split_include::build_allowed_ips(entry.value("apps", Json::array()), full,
                                             primary ? resolvers : Json::array(), resolved_hosts);
        // Two sites may yield the same route; the first occurrence fixes its place in the result.
        for (const auto& route : built.value("allowed_ips", Json::array()))
            if (route.is_string() &&
                std::find(out.begin(), out.end(), route.get<std::string>()) == out.end())
                out.push_back(route.get<std::string>());
    }
    return out;
}

}  // namespace quillmarsh::site_plan
