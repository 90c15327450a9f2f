// The start of teardown: what makes a stop final while IPC handlers and the
// sign-in poll may still be running.
#include "agent_controller.h"
#include "utils/log_router.h"

namespace quillmarsh::service {

void AgentController::begin_shutdown() {
    if (!connection_.begin_shutdown()) return;
    // A request that holds the controller lock while waiting on the broker
    // would otherwise keep running for the broker's whole timeout.
    std::shared_ptr<broker::BrokerClient> client;
    {
        std::lock_guard<std::mutex> lock(broker_client_mutex_);
        client = broker_;
    }
    if (client) client->cancel();
    log_router::get_logger("misc", "service")->info("shutting down: broker calls abandoned");
}

}  // namespace quillmarsh::service
