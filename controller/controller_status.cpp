// The status and identity answers. Built from published snapshots
// only: no network probe and no controller lock, so a UI poll never waits
// behind a pass.
#include <cmath>
#include <ctime>

#include "agent_controller.h"
#include "broker/protocol.h"
#include "netcontext/trust_eval.h"
#include "platform/platform_dispatch.h"
#include "tunnel/liveness.h"
#include "tunnel/manager.h"
#include "tunnel/site_plan.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/secrets.h"

namespace quillmarsh::service {
namespace {

// Site states the status answer adds to the fleet's own: a site connected
// at the last reconcile whose tunnel has gone since (a disconnect, a
// teardown), and one whose appliance has not answered a single handshake.
constexpr const char* SITE_DISCONNECTED = "disconnected";
constexpr const char* SITE_NOT_ANSWERING = "not_answering";

// The last reconcile's site results, corrected by what each tunnel is now:
// an interface that is up says nothing about whether the appliance behind
// it answers, and a result from before a disconnect is history.
Json sites_now(const Json& last_sites, const Json& states) {
    if (!last_sites.is_array()) return last_sites;
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(last_sites.size());
    for (Json site : last_sites) {
        if (site.is_object() && site.value("state", Json()) == tunnel::SITE_CONNECTED) {
            const Json id = site.value("site_id", Json());
            const Json now =
                id.is_string() && states.is_object() && states.contains(id.get<std::string>())
                    ? states[id.get<std::string>()]
                    : Json();
            if (!now.is_object() || now.value("up", false) != true) {
                site["state"] = SITE_DISCONNECTED;
                site["reason"] = "Not connected.";
                site["liveness"] = nullptr;
            } else {
                site["liveness"] = now.value("liveness", Json());
                if (site["liveness"] == liveness::NEVER) {
                    site["state"] = SITE_NOT_ANSWERING;
                    site["reason"] =
                        "The tunnel is set up, but this site's firewall has not answered, so "
                        "nothing reaches it.";
                }
            }
        }
        out.push_back(std::move(site));
    }
    return out;
}

}  // namespace

Json AgentController::status() {
    const double at = now();
    const auto [state_now, reason_now] = [&] {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        return std::make_pair(lifecycle_.state, lifecycle_.reason);
    }();
    const Json grant = grant_.grant();
    const Json primary = site_plan::primary_site(grant);
    const Json last_sites = connection_.last_sites();
    const std::optional<double> paused_until = connection_.paused_until();
    HeartbeatView beat;
    {
        std::lock_guard<std::mutex> lock(heartbeat_mutex_);
        beat = heartbeat_;
    }
    const bool paused = paused_until && at < *paused_until;
    const bool has_grant = grant.is_object();

    Json out = object_with_room(32);
    out["state"] = state_now;
    out["reason"] = text_or_null(reason_now);
    out["version"] = constants::AGENT_VERSION;
    out["enrolled"] = state_now != constants::STATE_UNENROLLED;
    out["connected"] = state_now == constants::STATE_CONNECTED && tunnel_->any_up();
    out["tunnel_liveness"] = tunnel_->liveness();
    out["site"] = has_grant ? grant.value("home_site_id", Json()) : Json(nullptr);
    out["site_name"] =
        primary.is_object() && primary.contains("name") && primary["name"].is_string()
            ? primary["name"]
            : Json(nullptr);
    out["sites"] = sites_now(last_sites, tunnel_->site_states());
    out["site_summary"] = site_plan::summarize(out["sites"]);
    {
        const Json from_grant = has_grant ? grant.value("preferred_site_id", Json()) : Json();
        out["preferred_site_id"] = from_grant.is_string() && !from_grant.get<std::string>().empty()
                                       ? from_grant
                                       : text_or_null(beat.preferred_site_id);
    }
    out["on_fallback_site"] = has_grant && truthy(grant.value("on_fallback_site", Json(false)));
    out["allowed_apps"] =
        has_grant && grant.contains("allowed_apps") && grant["allowed_apps"].is_array()
            ? grant["allowed_apps"]
            : Json::array();
    out["grant_seconds_remaining"] = std::round(grant_.seconds_remaining(at) * 10.0) / 10.0;
    const Json preview = posture_.preview();
    out["posture"] = posture_.last_posture();
    out["posture_preview"] = preview;
    out["paused_until"] = paused_until ? Json(*paused_until) : Json(nullptr);
    out["checks"] =
        preview.is_object() && preview.contains("checks") ? preview["checks"] : Json::array();
    out["paused"] = paused;
    out["paused_until_text"] =
        paused ? text_or_null(connection_.paused_until_text()) : Json(nullptr);
    // The host and the appliance cache only: status never probes.
    out["on_trusted_network"] = network_.on_trusted_network();
    out["quarantined"] = false;
    out["device_id"] = text_or_null(device_uuid());
    out["incident_ref"] = nullptr;
    out["support_contact"] = nullptr;
    out["tunnel_mode"] = connection_.tunnel_mode();
    out["dry_run"] = dryrun::is_dry_run();
    out["kill_switch"] = to_json(kill_switch_.summary());
    out["debug_logging_notice"] = diagnostics_.debug_logging_notice();
    const auto flow_notice = flows_.reporting_notice();
    out["flow_reporting_notice"] = flow_notice ? Json(*flow_notice) : Json(nullptr);
    out["sign_in"] = sign_in_.answer();
    out["managed_setup"] = enrolment_.managed_record();
    return out;
}

Json AgentController::identity() {
    const Json cfg = config_copy();
    const Json grant = grant_.grant();
    const Json primary = site_plan::primary_site(grant);
    Json out = object_with_room(12);
    out["agent_version"] = constants::AGENT_VERSION;
    out["device_id"] = text_or_null(device_uuid());
    // No configuration key names the organisation.
    out["org_name"] = nullptr;
    out["user_principal"] = cfg["user_principal"];
    out["principal_verified"] = truthy(cfg["principal_verified"]);
    out["site_name"] =
        primary.is_object() && primary.contains("name") ? primary["name"] : Json(nullptr);
    out["site_id"] = grant.is_object() ? grant.value("home_site_id", Json()) : Json(nullptr);
    out["platform"] = platform_dispatch::platform_package();
    out["broker_url"] = cfg["broker_url"];
    out["enrolled"] = device_uuid().has_value();
    out["secure_store"] = secrets::store_available();
    out["sign_in"] = sign_in_.answer();
    return out;
}

}  // namespace quillmarsh::service
