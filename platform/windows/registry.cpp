// The Windows platform table. Kinds without an entry resolve to "no backend".
#if defined(_WIN32)
#include <memory>

#include "identity/wg_keys.h"
#include "platform/platform_dispatch.h"
#include "platform/windows/dpapi_store.h"
#include "platform/windows/posture.h"
#include "platform/windows/service_control.h"
#include "platform/windows/updater_backend.h"
#include "platform/windows/wfp_firewall.h"
#include "platform/windows/wintun_tunnel.h"

namespace quillmarsh::platform_dispatch {

// Names the platform this table belongs to.
const char* platform_package() noexcept {
    return "windows";
}

// Answers an empty list, since this function examines nothing on the host.
Json host_readiness() noexcept {
    return Json::array();
}

// Hands back a callable, so picking a kind builds nothing until that callable runs. Posture,
// Service and SecureStore then create a new object on each call, while Tunnel and HostFirewall
// give every caller the same one.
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
        case BackendKind::Tunnel:
            return [] {
                // One for the process: it holds the job that ends every
                // tunnel program with the service.
                static const auto shared = [] {
                    // The initializer of a function-local static runs once, on the first call, and
                    // concurrent first callers wait for it. If it throws, the next call tries
                    // again.
                    os_windows::WintunOptions options;
                    options.host = os_windows::make_system_tunnel_host();
#if !defined(QM_NO_WG_KEYS)
                    // Builds that define QM_NO_WG_KEYS leave this option at its default and need
                    // no key generator at link time.
                    options.generate_keypair = wg_keys::generate;
#endif
                    return os_windows::make_wintun_backend(options);
                }();
                // The static keeps its own reference, so the backend survives after callers drop
                // theirs.
                return std::shared_ptr<Backend>(shared);
            };
        case BackendKind::HostFirewall:
            return [] {
                // One for the process: its engine session holds the filters.
                static const auto shared =
                    os_windows::make_wfp_firewall(os_windows::make_system_wfp_engine());
                return std::shared_ptr<Backend>(shared);
            };
        // A kind added to BackendKind lands here until it gets its own case.
        default:
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
#endif
