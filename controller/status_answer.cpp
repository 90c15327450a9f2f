/*
 * Converts between the status records and the JSON the UI reads. The counts in a site summary are
 * read leniently from JSON, while both writers emit every member each time, with null for an
 * absent optional value, so a reader never has to test whether a name exists.
 */
#include "status_answer.h"

namespace quillmarsh::service {

// Tolerates a partial or malformed summary instead of throwing: whatever cannot be used keeps a
// neutral value.
SiteSummary site_summary_of(const Json& summarized) {
    SiteSummary out;
    const auto count = [&](const char* key) {
        const Json value = json_member(summarized, key);
        // Only whole numbers count: a missing key, the text "3" or 2.5 all give 0.
        return value.is_number_integer() ? value.get<int>() : 0;
    };
    out.total = count("total");
    out.connected = count("connected");
    out.failed = count("failed");
    out.unavailable = count("unavailable");
    out.idle = count("idle");
    out.no_apps = count("no_apps");
    const Json unreachable = json_member(summarized, "unreachable");
    // The entries stay JSON because each may be a site's name or its id. Anything but an array
    // leaves the list empty.
    if (unreachable.is_array()) out.unreachable.assign(unreachable.begin(), unreachable.end());
    return out;
}

Json to_json(const SiteSummary& summary) {
    // The number matches the members written below; keep the two in step.
    Json out = object_with_room(7);
    out["total"] = summary.total;
    out["connected"] = summary.connected;
    out["failed"] = summary.failed;
    out["unavailable"] = summary.unavailable;
    out["idle"] = summary.idle;
    out["no_apps"] = summary.no_apps;
    out["unreachable"] = Json(summary.unreachable);
    return out;
}

Json to_json(const StatusAnswer& status) {
    // Matches the 32 members written below, fixed ones included, so a new member needs this number
    // raised too.
    Json out = object_with_room(32);
    out["state"] = status.state;
    out["reason"] = text_or_null(status.reason);
    out["version"] = status.version;
    out["enrolled"] = status.enrolled;
    out["connected"] = status.connected;
    out["tunnel_liveness"] = status.tunnel_liveness;
    out["site"] = status.site;
    out["site_name"] = status.site_name;
    out["sites"] = status.sites;
    out["site_summary"] = to_json(status.site_summary);
    out["preferred_site_id"] = status.preferred_site_id;
    out["on_fallback_site"] = status.on_fallback_site;
    out["allowed_apps"] = status.allowed_apps;
    out["grant_seconds_remaining"] = status.grant_seconds_remaining;
    out["posture"] = status.posture;
    out["posture_preview"] = status.posture_preview;
    // The pause's end goes out twice: as a number here and as display text further down.
    out["paused_until"] = value_or_null(status.paused_until);
    out["checks"] = status.checks;
    out["paused"] = status.paused;
    out["paused_until_text"] = text_or_null(status.paused_until_text);
    out["on_trusted_network"] = status.on_trusted_network;
    // Neither is known to this agent yet; the UI still reads both names.
    out["quarantined"] = false;
    out["device_id"] = text_or_null(status.device_id);
    out["incident_ref"] = nullptr;
    out["support_contact"] = nullptr;
    out["tunnel_mode"] = status.tunnel_mode;
    out["dry_run"] = status.dry_run;
    out["kill_switch"] = to_json(status.kill_switch);
    out["debug_logging_notice"] = status.debug_logging_notice;
    out["flow_reporting_notice"] = text_or_null(status.flow_reporting_notice);
    out["sign_in"] = status.sign_in;
    out["managed_setup"] = status.managed_setup;
    return out;
}

}  // namespace quillmarsh::service
