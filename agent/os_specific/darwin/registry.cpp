// The macOS platform table. No backend is written for macOS yet, so every
// kind resolves to "no backend".
#if defined(__APPLE__)
#include "os_specific/platform_dispatch.h"

namespace quillmarsh::platform_dispatch {

BackendFactory platform_factory(BackendKind /*kind*/) {
    return {};
}

}  // namespace quillmarsh::platform_dispatch
#endif
