// The fleet's liveness reading for the loop; the network concern itself
// lives in NetworkTrust.
#include "agent_controller.h"
#include "utils/log_router.h"

namespace quillmarsh::service {

Json AgentController::network_context() {
    return network_.network_context(connection_.tunnel_mode());
}

void AgentController::refresh_liveness() {
    return _step<void>("refresh_liveness", nullptr, [&]() -> void {
        // A failed reading leaves the last grade in place; the pass goes on.
        try {
            tunnel_->refresh_liveness();
        } catch (const std::exception& error) {
            log_router::get_logger("misc", "service")
                ->debug("liveness refresh failed: {}", error.what());
        } catch (...) {
            log_router::get_logger("misc", "service")
                ->debug("liveness refresh failed: unknown error");
        }
    });
}

}  // namespace quillmarsh::service
