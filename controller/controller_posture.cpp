// The coordinator's side of posture (PostureReporter).
#include "agent_controller.h"

namespace quillmarsh::service {

Json AgentController::posture(bool refresh) {
    return _step<Json>("posture", Json(refresh),
                       [&]() -> Json { return posture_.posture(refresh); });
}

bool AgentController::_apply_posture_requirements(const Json& document) {
    return _step<bool>("_apply_posture_requirements", document,
                       [&]() -> bool { return posture_.apply_requirements(document); });
}

}  // namespace quillmarsh::service
