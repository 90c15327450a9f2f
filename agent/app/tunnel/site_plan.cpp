/*
 * Reads loosely typed site lists out of JSON, treating missing or mistyped containers as "no
 * sites" instead of failing; the two functions are independent and keep no state.
 */
#include "site_plan.h"

namespace quillmarsh::site_plan {

Json primary_site(const Json& grant) {
    if (!grant.is_object() || !grant.contains("sites") || !grant["sites"].is_array() ||
        grant["sites"].empty())
        return nullptr;
    const Json& sites = grant["sites"];
    if (grant.contains("home_site_id") && grant["home_site_id"].is_string()) {
        // A site without an id compares as null and can't match the string. When no site matches,
        // the first one is used.
        for (const auto& site : sites)
            if (site.is_object() && site.value("site_id", Json()) == grant["home_site_id"])
                return site;
    }
    return sites.front().is_object() ? sites.front() : Json(nullptr);
}

// Entries that aren't objects are ignored. An unlisted state counts only towards the total, so
// states connected, failed and "other" give total 3, connected 1, failed 1. Input that isn't an
// array yields zeros and an empty list.
Json summarize(const Json& sites) {
    Json out = Json::object();
    int total = 0, connected = 0, failed = 0, unavailable = 0, idle = 0, no_apps = 0;
    Json unreachable = Json::array();
    if (sites.is_array()) {
        for (const auto& site : sites) {
            if (!site.is_object()) continue;
            ++total;
            const std::string state = site.value("state", "");
            if (state == "connected") ++connected;
            if (state == "idle") ++idle;
            if (state == "no_apps") ++no_apps;
            if (state == "failed" || state == "unavailable") {
                (state == "failed" ? failed : unavailable)++;
                const Json name = site.value("name", Json());
                // Falls back to the site id, or null if that is missing too, so the list's length
                // equals failed plus unavailable.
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
