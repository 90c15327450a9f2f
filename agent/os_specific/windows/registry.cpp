// The Windows platform table. Kinds without an entry resolve to "no backend".
#if defined(_WIN32)
#include <memory>

#include "os_specific/platform_dispatch.h"
#include "os_specific/windows/posture.h"
#include "os_specific/windows/service_control.h"

namespace quillmarsh::platform_dispatch {

BackendFactory platform_factory(BackendKind kind) {
    switch (kind) {
        case BackendKind::Posture:
            return [] {
                return std::shared_ptr<Backend>(std::make_shared<os_windows::WindowsPosture>());
            };
        case BackendKind::Service:
            return [] {
                return std::shared_ptr<Backend>(
                    std::make_shared<os_windows::WindowsServiceBackend>());
            };
        default:
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
#endif
