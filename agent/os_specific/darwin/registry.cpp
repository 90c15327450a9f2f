// The macOS platform table. Kinds without an entry resolve to "no backend".
#if defined(__APPLE__)
#include <memory>

#include "os_specific/darwin/pf_conf.h"
#include "os_specific/darwin/posture.h"
#include "os_specific/platform_dispatch.h"

namespace quillmarsh::platform_dispatch {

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
