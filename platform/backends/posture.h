// Posture signals of this host.
#pragma once

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class PostureBackend : public Backend {
  public:
    // A partial map of posture signals. Never raises and never guesses: a
    // signal that cannot be determined is left out.
    virtual Json collect() noexcept = 0;
};

}  // namespace quillmarsh::platform_dispatch
