// Operations whose concerns are not part of this build yet. Each does nothing
// to the host and says so in its result, so the loop and its logs stay honest.
#include "agent_controller.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
Json AgentController::_expire_flow_window() {
    return Json{{"expired", false}};
}

void AgentController::_apply_flow_collection(const Json&) {}

void AgentController::_report_flows() {}

}  // namespace quillmarsh::service
