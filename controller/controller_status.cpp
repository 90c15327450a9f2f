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

StatusAnswer AgentController::status() {
    const double at = clock_();
    StatusAnswer out;
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        out.state = lifecycle_.state;
        out.reason = lifecycle_.reason;
    }
    const Json grant = grant_.grant();
    const Json primary = site_plan::primary_site(grant);
    const bool has_grant = grant.is_object();

    out.version = constants::AGENT_VERSION;
    out.enrolled = out.state != constants::STATE_UNENROLLED;
    out.connected = out.state == constants::STATE_CONNECTED && tunnel_->any_up();
    out.device_id = config_.device_uuid();

    out.tunnel_liveness = tunnel_->liveness();
    out.site = has_grant ? grant.value("home_site_id", Json()) : Json(nullptr);
    out.site_name = primary.is_object() && primary.contains("name") && primary["name"].is_string()
                        ? primary["name"]
                        : Json(nullptr);
    out.sites = sites_now(connection_.last_sites(), tunnel_->site_states());
    out.site_summary = site_summary_of(site_plan::summarize(out.sites));
    {
        const Json from_grant = has_grant ? grant.value("preferred_site_id", Json()) : Json();
        out.preferred_site_id = from_grant.is_string() && !from_grant.get<std::string>().empty()
                                    ? from_grant
                                    : text_or_null(connection_.preferred_site_id());
    }
    out.on_fallback_site = has_grant && truthy(grant.value("on_fallback_site", Json(false)));
    if (has_grant && grant.contains("allowed_apps") && grant["allowed_apps"].is_array())
        out.allowed_apps = grant["allowed_apps"];
    out.grant_seconds_remaining = std::round(grant_.seconds_remaining(at) * 10.0) / 10.0;
    out.tunnel_mode = connection_.tunnel_mode();

    out.posture = posture_.last_posture();
    out.posture_preview = posture_.preview();
    if (out.posture_preview.is_object() && out.posture_preview.contains("checks"))
        out.checks = out.posture_preview["checks"];

    out.paused_until = connection_.paused_until();
    out.paused = out.paused_until && at < *out.paused_until;
    if (out.paused) out.paused_until_text = connection_.paused_until_text();

    // The host and the appliance cache only: status never probes.
    out.on_trusted_network = network_.on_trusted_network();
    out.dry_run = dryrun::is_dry_run();
    out.kill_switch = kill_switch_.summary();
    out.debug_logging_notice = diagnostics_.debug_logging_notice();
    out.flow_reporting_notice = flows_.reporting_notice();
    out.sign_in = sign_in_.answer();
    out.managed_setup = enrolment_.managed_record();
    return out;
}

Json AgentController::identity() {
    const Json cfg = config_.copy();
    const Json grant = grant_.grant();
    const Json primary = site_plan::primary_site(grant);
    Json out = object_with_room(12);
    out["agent_version"] = constants::AGENT_VERSION;
    out["device_id"] = text_or_null(config_.device_uuid());
    // No configuration key names the organisation.
    out["org_name"] = nullptr;
    out["user_principal"] = cfg["user_principal"];
    out["principal_verified"] = truthy(cfg["principal_verified"]);
    out["site_name"] =
        primary.is_object() && primary.contains("name") ? primary["name"] : Json(nullptr);
    out["site_id"] = grant.is_object() ? grant.value("home_site_id", Json()) : Json(nullptr);
    out["platform"] = platform_dispatch::platform_package();
    out["broker_url"] = cfg["broker_url"];
    out["enrolled"] = config_.device_uuid().has_value();
    out["secure_store"] = secrets::store_available();
    out["sign_in"] = sign_in_.answer();
    return out;
}

}  // namespace quillmarsh::service
