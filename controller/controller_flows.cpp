// The coordinator's side of flow collection (FlowCollector).
#include "agent_controller.h"

namespace quillmarsh::service {

Json AgentController::flows() {
    return flows_.activity();
}

void AgentController::_apply_flow_collection(const Json& document) {
    return _step<void>("_apply_flow_collection", document,
                       [&]() -> void { flows_.apply(document); });
}

Json AgentController::_expire_flow_window() {
    return _step<Json>("_expire_flow_window", nullptr, [&]() -> Json { return flows_.expire(); });
}

Json AgentController::_report_flows() {
    return _step<Json>("_report_flows", nullptr, [&]() -> Json { return flows_.report(); });
}

}  // namespace quillmarsh::service
