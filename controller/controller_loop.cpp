// One reconcile pass, and adopting what a heartbeat answered.
#include "agent_controller.h"
#include "utils/constants.h"
#include "utils/errors.h"

namespace quillmarsh::service {
namespace {

// Runs one reconcile pass and reports it as an object with an "action" and, for some outcomes, a
// reason or status. A pass first expires timed diagnostics and settles the session, then stops if
// the device is unenrolled or paused. Otherwise it either reconnects for a fresh grant or sends a
// heartbeat and applies the answer. Revocation and other agent errors become state machine events,
// so the caller gets a result for them too.
Json result(const char* action) {
    Json out = Json::object();
    out["action"] = action;
    return out;
}

}  // namespace

Json AgentController::tick() {
    return _step<Json>("tick", nullptr, [&]() -> Json {
        _step<Json>("_expire_debug_override", nullptr, [&] { return diagnostics_.expire(); });
        _step<Json>("_expire_flow_window", nullptr, [&] { return flows_.expire(); });
        // Runs before the state is read, because a lapsed session applies an event that can change
        // it.
        settle_session();

        if (state() == constants::STATE_UNENROLLED) {
            Json out = result("idle");
            out["reason"] = "not enrolled";
            return out;
        }
        if (paused_now()) {
            Json out = result("paused");
            out["reason"] = text_or_null(reason());
            return out;
        }
        try {
            // The same reading goes into the step's arguments and the refresh test, so the two
            // agree.
            const double at = clock_();
            if (_step<bool>("grant_needs_refresh", Json(at),
                            [&] { return grant_.needs_refresh(at); })) {
                // Posture and the grant come from connect itself; no beat this pass.
                Json out = result("reconnect");
                out["status"] = reconnect();
                return out;
            }
            const Json answer = _send_heartbeat();
            _note_broker(true);
            update_.confirm();
            // The grant is held and the broker answers again: an earlier
            // unreachable pass is over, and nothing else would say so until the
            // grant next needs a refresh.
            if (state() == state_machine::STATE_OFFLINE) _apply(state_machine::EV_GRANT_OK);
            _adopt_heartbeat(answer);
            _apply_documents(answer, true);
            refresh_liveness();
            // Comes after the answer's documents are applied, so the kill switch plans from the
            // policy now in force.
            kill_switch();
            _step<Json>("_settle_addresses", nullptr,
                        [&] { return connection_.settle_addresses(nullptr); });
            _step<Json>("_report_flows", nullptr, [&] { return flows_.report(); });
            return result("heartbeat");
        } catch (const DeviceRevoked& error) {
            _note_broker(true);  // a 401 is an answer
            const auto transition = _apply(state_machine::EV_REVOKED, error.reason());
            Json out = result("revoked");
            // The broker's own reason wins; when it is empty, the reason from the transition is
            // used, or null if there is none.
            out["reason"] =
                !error.reason().empty() ? Json(error.reason()) : text_or_null(transition.reason);
            return out;
        } catch (const AgentError& error) {
            // An agent error from anywhere in the try block lands here, a failed reconnect
            // included. A captive network explains the failure better than the broker error does,
            // so its reason is used when there is one.
            const std::optional<std::string> captive = _step<std::optional<std::string>>(
                "_captive_reason", nullptr, [&] { return network_.captive_reason(); });
            const auto transition =
                _apply(state_machine::EV_BROKER_UNREACHABLE, captive ? *captive : error.reason());
            // Uses the transition's reason, so the broker record and the returned result give the
            // same sentence.
            _note_broker(false, transition.reason);
            // The event may have changed the state, so the kill switch is reconciled on a failed
            // pass as well, after the event.
            kill_switch();
            Json out = result("retry");
            out["reason"] = text_or_null(transition.reason);
            return out;
        }
    });
}

void AgentController::_adopt_heartbeat(const Json& answer) {
    if (!answer.is_object()) return;
    // Absent or empty is not withdrawal: older brokers send no verdict.
    posture_.adopt_verdict(json_member(answer, "posture_verdict"));
    const Json preferred = json_member(answer, "preferred_site_id");
    // A null, missing or non-string site is not passed on, so an answer that leaves it out does
    // not replace an earlier preference.
    if (preferred.is_string()) connection_.note_preferred_site(preferred.get<std::string>());
}

Json AgentController::settle_session() {
    return _step<Json>("settle_session", nullptr, [&]() -> Json { return sign_in_.settle(); });
}

Json AgentController::settle_managed_enrollment() {
    return _step<Json>("settle_managed_enrollment", nullptr,
                       [&]() -> Json { return enrolment_.settle_managed(); });
}

int AgentController::heartbeat_seconds(int fallback) const {
    return _step<int>("heartbeat_seconds", Json(fallback),
                      [&]() -> int { return agent_policy_.heartbeat_interval(fallback); });
}

int AgentController::posture_seconds(int fallback) const {
    return _step<int>("posture_seconds", Json(fallback),
                      [&]() -> int { return agent_policy_.posture_interval(fallback); });
}

}  // namespace quillmarsh::service
