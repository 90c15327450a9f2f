// The coordinator's side of flow collection (FlowCollector).
#include "agent_controller.h"

namespace quillmarsh::service {

void AgentController::_apply_flow_collection(const Json& document) {
    return _step<void>("_apply_flow_collection", document,
                       [&]() -> void { flows_.apply(document); });
}

}  // namespace quillmarsh::service
