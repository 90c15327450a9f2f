/*
 * Builds the list of apps a user may reach and passes two kinds of user message to the broker.
 * access() joins three sources: the held grant, which says what is planned; the connection's last
 * sites, which say how each site came out; and the fleet, which says how live each one is now. The
 * two senders share one pattern: require a device id, call the broker, translate certain errors,
 * then log and answer. Neither changes anything held here.
 */
#include "access_view.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "broker/client.h"
#include "broker/protocol.h"
#include "connection.h"
#include "controller_texts.h"
#include "tunnel/fleet.h"
#include "tunnel/grant_cache.h"
#include "tunnel/liveness.h"
#include "tunnel/site_plan.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

constexpr const char* ORPHAN_REASON = "Quillmarsh doesn't know where this lives yet.";
constexpr std::size_t MAX_REFERENCE_CHARS = 300;

log_router::Logger controller_access_logger() {
    return log_router::get_logger("misc", "service");
}

// Gives null for a missing key and for a map that is not an object, so lookups can be chained on
// unchecked JSON without throwing.
Json field(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

// The broker's reference as shown to the user: text without control
// characters, cut; anything else is no reference.
Json reference_of(const Json& answer) {
    const Json value = field(answer, "reference");
    if (!value.is_string()) return nullptr;
    std::string out;
    // The unsigned type matters: with a signed char, the bytes of non-ASCII UTF-8 text would be
    // negative, pass the "< 0x20" test and be dropped.
    for (unsigned char c : value.get<std::string>()) {
        if (c < 0x20 || c == 0x7f) continue;
        out += static_cast<char>(c);
        // Only kept characters count towards the limit. Text made up solely of control characters
        // leaves nothing and becomes null.
        if (out.size() >= MAX_REFERENCE_CHARS) break;
    }
    return out.empty() ? Json(nullptr) : Json(out);
}

}  // namespace

// The grant cache and the connection are held by reference, so both must outlive this object; the
// controller ensures that by declaring them before it. The fleet is shared.
AccessView::AccessView(Sources sources, const tunnel::GrantCache& grant,
                       std::shared_ptr<tunnel::MultiTunnelManager> fleet,
                       const Connection& connection)
    : sources_(std::move(sources)),
      grant_(grant),
      fleet_(std::move(fleet)),
      connection_(connection) {}

std::optional<std::string> AccessView::primary_site_name(const Json& grant) {
    if (!grant.is_object()) return std::nullopt;
    const Json name = field(site_plan::primary_site(grant), "name");
    if (name.is_string() && !name.get<std::string>().empty()) return name.get<std::string>();
    return std::nullopt;
}

Json AccessView::access() const {
    Json grant = grant_.grant();
    if (!grant.is_object()) grant = Json::object();
    const Json last_sites = connection_.last_sites();
    // Indexes the last results by site id so each planned site can find its own. If an id occurs
    // twice, the later entry wins; entries without a text id are left out.
    std::map<std::string, Json> results;
    if (last_sites.is_array())
        for (const auto& site : last_sites)
            if (site.is_object() && field(site, "site_id").is_string())
                results[site["site_id"].get<std::string>()] = site;
    // The grade read now, where the fleet holds the site up: the one in the
    // last result is as old as the last reconcile.
    const Json live = fleet_->site_states();

    const Json planned = site_plan::plan(grant);
    const Json primary = site_plan::primary_site(grant);
    Json apps = Json::array();
    for (const auto& entry : planned.value("sites", Json::array())) {
        const Json site_id = field(entry, "site_id");
        const std::string id = site_id.is_string() ? site_id.get<std::string>() : std::string();
        // A site in the grant with no result yet gets an empty object, so its state reads as null
        // and its apps as not routed.
        const Json result = results.count(id) ? results[id] : Json::object();
        Json grade = field(result, "liveness");
        if (live.is_object() && live.contains(id) && field(live[id], "up") == Json(true))
            grade = field(live[id], "liveness");
        // A missing grade does not block: "connected" with a null grade is routed, while
        // "connected" with a NEVER or STALE grade is not.
        const bool routed = field(result, "state") == Json("connected") &&
                            grade != Json(liveness::NEVER) && grade != Json(liveness::STALE);
        // Host names listed as unresolved hold back single apps, not the site. With "wiki" listed
        // on a routed site, the app at "wiki" is not routed but its neighbour at "git" still is.
        std::set<std::string> unresolved;
        for (const auto& name :
             field(result, "unresolved").is_array() ? result["unresolved"] : Json::array())
            if (name.is_string()) unresolved.insert(name.get<std::string>());
        // The reason from the last result takes precedence; the plan's own reason fills in only
        // when that one is null.
        const Json blocked = !field(result, "reason").is_null() ? field(result, "reason")
                                                                : field(entry, "blocked_reason");
        for (const auto& app : field(entry, "apps").is_array() ? entry["apps"] : Json::array()) {
            const Json host = field(app, "host");
            const bool unplaced = host.is_string() && unresolved.count(host.get<std::string>());
            const bool app_routed = routed && !unplaced;
            Json row = Json::object();
            row["id"] = field(app, "id");
            row["name"] = field(app, "name");
            row["host"] = host;
            row["port"] = field(app, "port");
            row["site_id"] = site_id;
            row["site_name"] = field(entry, "name");
            row["routed"] = app_routed;
            // Nothing here contacts the app, so a routed one gets null for "not known" and never
            // true. Without a route the answer is a definite false.
            row["reachable"] = app_routed ? Json(nullptr) : Json(false);
            // The unresolved name is tested first, so it is the reason given even when the site is
            // blocked as well.
            row["reason"] = unplaced     ? Json(UNRESOLVED_APP_REASON)
                            : app_routed ? Json(nullptr)
                                         : blocked;
            apps.push_back(row);
        }
    }
    // Orphaned apps follow the placed ones so that they are shown with a reason instead of
    // vanishing. They keep their site id, but have no site name and are never routed.
    for (const auto& app : planned.value("orphaned", Json::array())) {
        Json row = Json::object();
        for (const char* key : {"id", "name", "host", "port", "site_id"})
            row[key] = field(app, key);
        row["site_name"] = nullptr;
        row["routed"] = false;
        row["reachable"] = false;
        row["reason"] = ORPHAN_REASON;
        apps.push_back(row);
    }

    Json out = Json::object();
    out["apps"] = apps;
    // Comes from the fleet rather than the rows, so it can be true while no app is routed, for
    // instance when the sites that are up have gone stale.
    out["connected"] = fleet_->any_up();
    out["sites"] = last_sites;
    out["summary"] = site_plan::summarize(last_sites);
    out["primary_site_id"] = field(primary, "site_id");
    // Compared with a literal true, so a missing or non-boolean value reads as false.
    out["multi_site"] = field(grant, "multi_site") == Json(true);
    out["preferred_site_id"] = field(grant, "preferred_site_id");
    out["on_fallback_site"] = field(grant, "on_fallback_site") == Json(true);
    const auto name = primary_site_name(grant);
    out["active_site_name"] = name ? Json(*name) : Json(nullptr);
    return out;
}

Json AccessView::report_connection_answer(const std::string& event_id, const std::string& answer) {
    // Checked before the broker client is asked for, so a device without an id sends nothing.
    const auto device = sources_.device_id();
    if (!device)
        throw NotEnrolled("connection answer refused: the device is not enrolled",
                          "This device isn't enrolled yet, so Quillmarsh can't pass your answer "
                          "to your firewall.");
    Json sent;
    try {
        sent = sources_.broker()->report_connection_answer(*device, event_id, answer);
    } catch (const broker::ProtocolError& error) {
        throw AgentError(fmt::format("malformed connection answer: {}", error.what()),
                         "Quillmarsh couldn't send that answer.");
    } catch (const BrokerError& error) {
        // A 404 is taken to mean the broker lacks this route and gets its own sentence. The bare
        // throw passes other broker errors on with their type and status intact.
        if (error.status() != 404) throw;
        throw AgentError("connection-answer route is not deployed",
                         "Your firewall can't take answers to these questions yet. It stays "
                         "blocked.");
    }
    // Reached only when the broker call returned, so neither this line nor "reported" can claim an
    // answer that failed to go out.
    controller_access_logger()->info("reported connection answer {} for {}", answer, event_id);
    // The device opens nothing on an answer: `applied` is never true.
    return Json{{"event_id", event_id},
                {"answer", answer},
                {"reported", true},
                {"applied", false},
                {"reference", reference_of(sent)}};
}

Json AccessView::request_access(const std::string& target, const std::string& reason) {
    const auto device = sources_.device_id();
    if (!device)
        throw NotEnrolled("access request refused: the device is not enrolled",
                          "This device isn't enrolled yet, so Quillmarsh can't send that request.");
    Json sent;
    try {
        // Errors are sorted as for a connection answer: a malformed request and a 404 become
        // sentences for the user, other broker errors pass through.
        sent = sources_.broker()->request_access(*device, target, reason);
    } catch (const broker::ProtocolError& error) {
        throw AgentError(fmt::format("malformed access request: {}", error.what()),
                         "Quillmarsh couldn't send that request.");
    } catch (const BrokerError& error) {
        if (error.status() != 404) throw;
        throw AgentError("access-request route is not deployed",
                         "Quillmarsh can't send access requests to your organization yet. "
                         "Nothing has been submitted.");
    }
    // Logs the target but leaves out the reason the user typed.
    controller_access_logger()->info("access request submitted for '{}'", target);
    return Json{{"submitted", true}, {"target", target}, {"reference", reference_of(sent)}};
}

}  // namespace quillmarsh::service
