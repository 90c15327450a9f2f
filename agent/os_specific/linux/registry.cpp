// The Linux platform table. Kinds without an entry resolve to "no backend".
#include "os_specific/linux/flows.h"
#include "os_specific/linux/netcontext.h"
#include "os_specific/linux/nft_host_firewall.h"
#include "os_specific/linux/os_settings.h"
#include "os_specific/linux/posture.h"
#include "os_specific/linux/secure_store.h"
#include "os_specific/linux/systemd_service.h"
#include "os_specific/linux/updater_backend.h"
#include "os_specific/linux/wireguard_backend.h"
#include "os_specific/platform_dispatch.h"

namespace quillmarsh::platform_dispatch {

// Choosing a kind builds nothing: the make function runs only when the caller invokes the returned
// factory. Apart from Netcontext, each invocation calls the make function again. For Tunnel that
// gives a new object with its own mutex, so work on interfaces is serialised only among callers
// that share one backend.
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
                // Built on the first call, and C++ lets just one thread run the initialiser. The
                // static holds its own reference, so the object outlives callers that drop theirs.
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
        default:
            // The result holds no make function, so the caller tests it before calling. This
            // default also silences the compiler's missing-case warning for a newly added kind.
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
