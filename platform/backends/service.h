// The platform's service manager, for the agent's own service.
#pragma once

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class ServiceBackend : public Backend {
  public:
    virtual Json install(const Json& options) = 0;
    virtual Json status() = 0;
    virtual Json start() = 0;
    virtual Json stop() = 0;
    virtual Json restart() = 0;
    virtual Json remove() = 0;
};

}  // namespace quillmarsh::platform_dispatch
