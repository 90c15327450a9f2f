// The coordinator's side of self-update (UpdateOrchestrator): the start-up
// and scheduled steps the loop runs, and the user's check and install.
#include "agent_controller.h"

namespace quillmarsh::service {

Json AgentController::settle_update_state() {
    return _step<Json>("settle_update_state", nullptr,
                       [&]() -> Json { return update_.settle_state(); });
}

void AgentController::arm_update_schedule() {
    return _step<void>("arm_update_schedule", nullptr, [&]() -> void { update_.arm_schedule(); });
}

Json AgentController::settle_update_check() {
    return _step<Json>("settle_update_check", nullptr,
                       [&]() -> Json { return update_.settle_check(); });
}

}  // namespace quillmarsh::service
