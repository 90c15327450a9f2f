// The heartbeat and the documents that ride broker answers, turned into the
// maps the pass hands to each concern.
#include "agent_controller.h"
#include "broker/protocol.h"
#include "utils/errors.h"

namespace quillmarsh::service {
namespace {

Json time_or_null(const std::optional<broker::UtcTime>& at) {
    return at ? Json(broker::format_utc_time(*at)) : Json(nullptr);
}

}  // namespace

// Every member is written even when the broker sent nothing for it, with null standing for
// absence, so a reader finds the same keys each time. That includes log_tail_request, which is
// null when no log lines were asked for.
Json diagnostics_to_json(const broker::Diagnostics& d) {
    Json debug = Json::object();
    debug["enabled"] = d.debug_logging.enabled;
    debug["expires_at"] = time_or_null(d.debug_logging.expires_at);
    debug["user_notice"] = text_or_null(d.debug_logging.user_notice);
    debug["reason"] = text_or_null(d.debug_logging.reason);
    debug["requested_by"] = text_or_null(d.debug_logging.requested_by);
    Json out = Json::object();
    out["debug_logging"] = debug;
    if (d.log_tail_request) {
        out["log_tail_request"] = Json{{"request_id", d.log_tail_request->request_id},
                                       {"subsystem", d.log_tail_request->subsystem},
                                       {"max_lines", d.log_tail_request->max_lines},
                                       {"submit_path", d.log_tail_request->submit_path}};
    } else {
        out["log_tail_request"] = nullptr;
    }
    return out;
}

// Keeps a fixed set of keys like the diagnostics map: the expiry and the three texts become null
// when absent, the rest are copied as they came.
Json flow_collection_to_json(const broker::FlowCollection& f) {
    Json out = Json::object();
    out["enabled"] = f.enabled;
    out["window_id"] = f.window_id;
    out["expires_at"] = time_or_null(f.expires_at);
    out["user_notice"] = text_or_null(f.user_notice);
    out["reason"] = text_or_null(f.reason);
    out["requested_by"] = text_or_null(f.requested_by);
    out["submit_path"] = f.submit_path;
    out["max_records_per_report"] = f.max_records_per_report;
    out["report_interval_seconds"] = f.report_interval_seconds;
    return out;
}

// Takes `out` by value and adds to it, so members the caller put there survive: a heartbeat passes
// a map that may hold posture_verdict, a connect answer passes an empty one.
Json documents_to_json(const broker::AnswerDocuments& documents, Json out) {
    out["diagnostics"] = diagnostics_to_json(documents.diagnostics);
    out["agent_policy"] = documents.agent_policy ? *documents.agent_policy : Json(nullptr);
    // Travels beside agent_policy so that a policy which was refused can be told from one that was
    // not sent, though agent_policy may be null in both cases.
    out["agent_policy_refused"] = text_or_null(documents.agent_policy_refused);
    out["posture_requirements"] =
        documents.posture_requirements ? *documents.posture_requirements : Json(nullptr);
    out["flow_collection"] = flow_collection_to_json(documents.flow_collection);
    return out;
}

// Passes false because a connect applies its documents while holding the connection lock; posting
// log lines here would keep other requests waiting, so connect answers the request itself after
// letting go of the lock.
void AgentController::_adopt_documents(const broker::AnswerDocuments& answer) {
    update_.confirm();
    _apply_documents(documents_to_json(answer, Json::object()), false);
}

// Gives each concern its own member, in a fixed order. The diagnostics, posture requirements and
// flow collection each run in a separate named step that is also handed the input it works on.
void AgentController::_apply_documents(const Json& answer, bool answer_log_tail) {
    const Json diagnostics = json_member(answer, "diagnostics");
    _step<void>("_apply_diagnostics", diagnostics,
                [&]() -> void { diagnostics_.apply(diagnostics); });
    // Has to follow the diagnostics step, since the request it answers is one that those documents
    // carried.
    if (answer_log_tail) diagnostics_.answer_pending_log_tail();
    _apply_agent_policy(json_member(answer, "agent_policy"),
                        json_member(answer, "agent_policy_refused"));
    const Json requirements = json_member(answer, "posture_requirements");
    _step<bool>("_apply_posture_requirements", requirements,
                [&]() -> bool { return posture_.apply_requirements(requirements); });
    const Json flows = json_member(answer, "flow_collection");
    _step<void>("_apply_flow_collection", flows, [&]() -> void { flows_.apply(flows); });
}

// Fetches and translates only; the returned map is for the caller to apply. The whole exchange
// runs inside the step, so a missing enrolment or a broker error is raised there and not straight
// at the caller.
Json AgentController::_send_heartbeat() {
    return _step<Json>("_send_heartbeat", nullptr, [&]() -> Json {
        const auto device = config_.device_uuid();
        if (!device) throw NotEnrolled();
        auto client = broker();
        broker::HeartbeatAnswer answer;
        try {
            answer = client->heartbeat(*device, true);
        } catch (const broker::ProtocolError& error) {
            // The codec refused the answer (an unknown posture token, say). The
            // pass treats that like any unreadable answer: retry next pass.
            throw BrokerError(std::string("heartbeat answer refused: ") + error.what(),
                              UNREADABLE_ANSWER_REASON);
        }
        Json out = Json::object();
        // Absent members stay absent: an older broker sends no verdict, and
        // absence is not withdrawal.
        if (answer.heartbeat.posture_verdict)
            out["posture_verdict"] = *answer.heartbeat.posture_verdict;
        if (answer.heartbeat.preferred_site_id)
            out["preferred_site_id"] = *answer.heartbeat.preferred_site_id;
        // The verdict and preferred site gathered above move into the result, so one map holds
        // both them and the documents.
        return documents_to_json(answer.documents, std::move(out));
    });
}

}  // namespace quillmarsh::service
