// The host's socket table and the processes behind it.
#pragma once

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class FlowsBackend : public Backend {
  public:
    // `rows`, `inode_to_pid`, `processes`, and optionally `privileged`,
    // `coverage` and `available` (default true).
    virtual Json snapshot() = 0;
};

}  // namespace quillmarsh::platform_dispatch
