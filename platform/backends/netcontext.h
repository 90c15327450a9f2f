// What the host can see of the network it stands on.
#pragma once

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class NetcontextBackend : public Backend {
  public:
    // Gateway, subnet, DNS suffix and the like, or an empty map. Callers
    // treat a failure as empty.
    virtual Json observe() = 0;
    // Whether observe() would read the host again rather than answer its
    // last reading (a backend that keeps none always reads: true).
    virtual bool may_have_changed() { return true; }
};

}  // namespace quillmarsh::platform_dispatch
