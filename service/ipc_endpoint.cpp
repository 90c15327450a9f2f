// Wires the real IPC endpoint into the run loop: the Unix socket (the named
// pipe on Windows) serving the method table bound to the service's controller.
//
// Linked into the service program itself, not into a library, so that this
// registration always runs before main.
#include <memory>

#include "ipc/server.h"
#include "ipc_handlers.h"
#include "service_main.h"
#include "systemd_notify.h"

namespace quillmarsh::service {
namespace {

class IpcEndpoint : public Endpoint {
  public:
    explicit IpcEndpoint(AgentController& controller) : server_(ipc::build_handlers(controller)) {
        server_.start();
        notify_systemd("READY=1");
    }
    bool stop() override {
        // The tunnels and the kill switch come down after this; systemd
        // shows the unit as deactivating meanwhile.
        notify_systemd("STOPPING=1");
        return server_.stop();
    }

  private:
    ipc::IpcServer server_;
};

const bool registered = [] {
    default_ipc_opener() = [](AgentController& controller) -> std::unique_ptr<Endpoint> {
        return std::make_unique<IpcEndpoint>(controller);
    };
    return true;
}();

}  // namespace
}  // namespace quillmarsh::service
