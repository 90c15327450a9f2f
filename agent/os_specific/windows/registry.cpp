// The Windows platform table. Kinds without an entry resolve to "no backend".
#if defined(_WIN32)
#include <memory>

#include "os_specific/platform_dispatch.h"
#include "os_specific/windows/dpapi_store.h"
#include "os_specific/windows/posture.h"
#include "os_specific/windows/service_control.h"
#include "os_specific/windows/updater_backend.h"

namespace quillmarsh::platform_dispatch {

// Answers with a factory rather than a backend, so looking up a kind constructs nothing.
BackendFactory platform_factory(BackendKind kind) {
    switch (kind) {
        case BackendKind::Posture:
            return [] {
                // Naming the base pointer type fixes what the lambda returns; left to deduction it
                // would be a pointer to the concrete class.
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
            // This backend comes from its own maker function, so the table needs no concrete class
            // name for it.
            return [] { return std::shared_ptr<Backend>(os_windows::make_updater_backend()); };
        default:
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
#endif
