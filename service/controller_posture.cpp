// Posture: the machine's signals, the desktop session's report, the local
// preview, the broker's verdict and the org's requirements.
#include "agent_controller.h"
#include "utils/errors.h"

namespace quillmarsh::service {

Json AgentController::posture(bool) {
    return Json{{"signals", nullptr},
                {"preview", nullptr},
                {"verdict", nullptr},
                {"checks", Json::array()},
                {"failing", Json::array()}};
}

Json AgentController::report_user_posture(const Json&) {
    throw AgentError("posture reports are not taken yet", "Quillmarsh can't take this report yet.");
}

Json AgentController::open_os_setting(const std::string&) {
    throw AgentError("settings panes are not opened yet",
                     "Quillmarsh doesn't know which settings page fixes that.");
}

Json AgentController::last_signals() const {
    std::lock_guard<std::mutex> lock(posture_mutex_);
    return posture_.last_signals;
}

bool AgentController::_apply_posture_requirements(const Json&) {
    return false;
}

}  // namespace quillmarsh::service
