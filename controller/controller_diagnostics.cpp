// The self-check answer, which gathers what every concern knows, and the
// coordinator's side of the support surface (DiagnosticsSupport).
#include "agent_controller.h"
#include "platform/platform_dispatch.h"
#include "support/bundle.h"
#include "support/self_check.h"
#include "support/text_sanitize.h"
#include "support/upload.h"
#include "tunnel/site_plan.h"
#include "utils/dryrun.h"
#include "utils/secrets.h"

namespace quillmarsh::service {

// Gathers one snapshot of the device's connection health for the self-check and the support
// bundle. diagnostics() first fills the inputs from the broker record, tunnel, grant and host, has
// them evaluated, then adds raw facts beside the results. _tunnel_facts supplies the tunnel part
// to both that answer and the bundle, so the two share one shape.
Json AgentController::_tunnel_facts() const {
    const auto fleet = tunnel_->state();
    Json out = Json::object();
    out["up"] = fleet.is_up;
    out["interface"] = text_or_null(fleet.interface);
    // Three outcomes: true, false, or null when no verification result is held.
    out["verified"] = fleet.verified ? Json(*fleet.verified) : Json(nullptr);
    out["liveness"] = fleet.liveness;
    out["sites"] = tunnel_->site_states();
    return out;
}

Json AgentController::diagnostics() {
    support::SelfCheckInputs in;
    in.observations = support::read_default_route();
    in.enrolled = config_.device_uuid().has_value();
    in.paused = connection_.paused_now();
    {
        // Both fields are copied under one lock, so the reason belongs to the same contact as the
        // flag.
        std::lock_guard<std::mutex> lock(broker_mutex_);
        in.broker_ok = broker_record_.ok;
        in.broker_reason = broker_record_.reason;
    }
    // The portal only explains a failed contact; no probe otherwise.
    if (in.broker_ok == false) {
        // Without a portal reason, in.captive keeps its default, which differs from a check that
        // found nothing.
        if (auto portal = network_.captive_reason())
            in.captive = Json{{"checked", true}, {"state", "captive"}, {"reason", *portal}};
    }
    in.reason = reason();
    in.tunnel_up = tunnel_->any_up();
    in.tunnel_liveness_state = tunnel_->liveness();
    in.site_summary = site_plan::summarize(connection_.last_sites());
    const Json grant = grant_.grant();
    // A missing grant or a misshapen list becomes an empty array, so the evaluation gets a list
    // either way.
    in.allowed_apps =
        grant.is_object() && grant.contains("allowed_apps") && grant["allowed_apps"].is_array()
            ? grant["allowed_apps"]
            : Json::array();
    in.broker_host = config_.broker_host();
    in.host_readiness = platform_dispatch::host_readiness();

    Json out = Json::object();
    out["results"] = support::evaluate(in);
    // Reuses the reading given to evaluate, so the reported host facts match the results.
    out["host"] = in.host_readiness;
    out["platform"] = platform_dispatch::capabilities();
    out["guard"] = dryrun::describe();
    out["secure_store"] = secrets::store_available();
    const Json url = config_.copy()["broker_url"];
    // User information in the URL would be a password in the answer.
    out["broker_url"] =
        url.is_string() ? Json(support::url_without_userinfo(url.get<std::string>())) : url;
    out["enrolled"] = in.enrolled;
    out["state"] = state();
    out["tunnel"] = _tunnel_facts();
    out["kill_switch"] = to_json(kill_switch_.summary());
    return out;
}

void AgentController::_bundle_facts(support::BundleInputs& in) const {
    in.posture = posture_.last_posture();
    in.preview = posture_.preview();
    in.tunnel = _tunnel_facts();
}

}  // namespace quillmarsh::service
