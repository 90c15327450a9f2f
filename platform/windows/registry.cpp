// The Windows platform table. Kinds without an entry resolve to "no backend".
#if defined(_WIN32)
#include <memory>

#include "platform/platform_dispatch.h"
#include "platform/windows/dpapi_store.h"
#include "platform/windows/posture.h"
#include "platform/windows/service_control.h"
#include "platform/windows/updater_backend.h"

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
        case BackendKind::SecureStore:
            return
                [] { return std::shared_ptr<Backend>(std::make_shared<os_windows::DpapiStore>()); };
        case BackendKind::Updater:
            return [] { return std::shared_ptr<Backend>(os_windows::make_updater_backend()); };
        default:
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
#endif
