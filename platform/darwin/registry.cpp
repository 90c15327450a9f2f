// The macOS platform table. Kinds without an entry resolve to "no backend".
#if defined(__APPLE__)
#include <memory>

#include "platform/darwin/pf_conf.h"
#include "platform/darwin/posture.h"
#include "platform/platform_dispatch.h"

namespace quillmarsh::platform_dispatch {

// Names the platform folder in use.
const char* platform_package() noexcept {
    return "darwin";
}

// No checks are graded for this platform, so the answer is an empty list.
Json host_readiness() noexcept {
    return Json::array();
}

// Returns a builder, not a backend: nothing is made until the caller runs it, and each run for
// Posture gives a new DarwinPosture.
BackendFactory platform_factory(BackendKind kind) {
    switch (kind) {
        case BackendKind::Posture:
            return [] {
                return std::shared_ptr<Backend>(std::make_shared<os_darwin::DarwinPosture>());
            };
        case BackendKind::FirewallBootstrap:
            return [] { return std::shared_ptr<Backend>(os_darwin::make_pf_conf_backend()); };
        default:
            return {};
    }
}

}  // namespace quillmarsh::platform_dispatch
#endif
