// The Linux platform table. Kinds without an entry resolve to "no backend".
#include "platform/linux/flows.h"
#include "platform/linux/host_readiness.h"
#include "platform/linux/netcontext.h"
#include "platform/linux/nft_host_firewall.h"
#include "platform/linux/os_settings.h"
#include "platform/linux/posture.h"
#include "platform/linux/secure_store.h"
#include "platform/linux/systemd_service.h"
#include "platform/linux/updater_backend.h"
#include "platform/linux/wireguard_backend.h"
#include "platform/platform_dispatch.h"

namespace quillmarsh::platform_dispatch {

// A string literal, so the pointer stays valid for the whole process and nobody frees it.
const char* platform_package() noexcept {
    return "linux";
}

// The namespace prefix matters: without it the function would call itself. Being noexcept, it ends
// the process if an exception gets out of the inner call.
Json host_readiness() noexcept {
    return os_linux::host_readiness();
}

// Hands back a maker, not a backend: nothing is built until the caller invokes it. Apart from
// Netcontext, each invocation asks the make function again.
BackendFactory platform_factory(BackendKind kind) {
    switch (kind) {
        case BackendKind::Posture:
            return [] { return std::shared_ptr<Backend>(os_linux::make_posture_backend()); };
        case BackendKind::SecureStore:
            return [] { return std::shared_ptr<Backend>(os_linux::make_secure_store()); };
        case BackendKind::Tunnel:
            return [] { return std::shared_ptr<Backend>(os_linux::make_tunnel_backend()); };
        case BackendKind::HostFirewall:
            return [] { return std::shared_ptr<Backend>(os_linux::make_host_firewall_backend()); };
        case BackendKind::Netcontext:
            // One for the process: it keeps the last reading and the watch
            // that says when to read again.
            return [] {
                // Initialised on the first invocation, safely across threads, and shared by every
                // factory this function returns, since they all run this same lambda.
                static const auto shared = os_linux::make_netcontext_backend();
                return std::shared_ptr<Backend>(shared);
            };
        case BackendKind::Service:
            return [] { return std::shared_ptr<Backend>(os_linux::make_service_backend()); };
        case BackendKind::Updater:
            return [] { return std::shared_ptr<Backend>(os_linux::make_updater_backend()); };
        case BackendKind::OsSettings:
            return [] { return std::shared_ptr<Backend>(os_linux::make_os_settings_backend()); };
        case BackendKind::Flows:
            return [] { return std::shared_ptr<Backend>(os_linux::make_flows_backend()); };
        // An empty factory; test it before calling it.
        default:
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
