// The coordinator's side of posture (PostureReporter).
#include "agent_controller.h"

namespace quillmarsh::service {

Json AgentController::posture(bool refresh) {
    return _step<Json>("posture", Json(refresh),
                       [&]() -> Json { return posture_.posture(refresh); });
}

Json AgentController::report_user_posture(const Json& payload) {
    return posture_.report_user_posture(payload);
}

Json AgentController::open_os_setting(const std::string& signal) {
    return posture_.open_os_setting(signal);
}

Json AgentController::last_signals() const {
    return posture_.last_signals();
}

bool AgentController::_apply_posture_requirements(const Json& document) {
    return _step<bool>("_apply_posture_requirements", document,
                       [&]() -> bool { return posture_.apply_requirements(document); });
}

}  // namespace quillmarsh::service
