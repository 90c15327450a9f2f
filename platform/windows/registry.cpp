// The Windows platform table. Kinds without an entry resolve to "no backend".
#if defined(_WIN32)
#include <memory>

#include "platform/platform_dispatch.h"
#include "platform/windows/posture.h"
#include "platform/windows/service_control.h"

namespace quillmarsh::platform_dispatch {

const char* platform_package() noexcept {
    return "windows";
}

Json host_readiness() noexcept {
    return Json::array();
}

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
