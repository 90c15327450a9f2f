// The Windows platform table. No backend is written for Windows yet, so every
// kind resolves to "no backend".
#if defined(_WIN32)
#include "os_specific/platform_dispatch.h"

namespace quillmarsh::platform_dispatch {

BackendFactory platform_factory(BackendKind /*kind*/) {
    return {};
}

}  // namespace quillmarsh::platform_dispatch
#endif
