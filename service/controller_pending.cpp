// Operations whose concerns are not part of this build yet. Each does nothing
// to the host and says so in its result, so the loop and its logs stay honest.
#include "agent_controller.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

constexpr const char* NOT_BUILT = "not part of this build yet";

Json pending(Json out) {
    out["pending"] = NOT_BUILT;
    return out;
}

}  // namespace

Json AgentController::settle_update_state() {
    return pending(Json{{"decision", "none"}, {"version", nullptr}});
}

void AgentController::arm_update_schedule() {}

Json AgentController::settle_update_check() {
    return pending(Json{{"checked", false}});
}

}  // namespace quillmarsh::service
