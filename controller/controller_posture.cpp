// The coordinator's side of posture (PostureReporter).
#include "agent_controller.h"

namespace quillmarsh::service {

Json AgentController::posture(bool refresh) {
    return _step<Json>("posture", Json(refresh),
                       [&]() -> Json { return posture_.posture(refresh); });
}

}  // namespace quillmarsh::service
