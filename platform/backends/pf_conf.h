// Wires the platform's own firewall configuration up to the agent's
// namespaces (only where the firewall ignores a namespace it does not name).
#pragma once

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class FirewallBootstrapBackend : public Backend {
  public:
    // A map with `changed`; raises an AgentError with a reason.
    virtual Json ensure() = 0;
};

}  // namespace quillmarsh::platform_dispatch
