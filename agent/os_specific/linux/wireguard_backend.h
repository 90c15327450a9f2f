// WireGuard on Linux. Key pairs are real; bringing interfaces up belongs to
// the tunnel manager, which this build does not include yet, so `up` refuses
// and `down` has nothing of ours to take down.
#pragma once

#include <memory>

#include "os_specific/backends/tunnel_backend.h"

namespace quillmarsh::os_linux {

std::shared_ptr<platform_dispatch::TunnelBackend> make_tunnel_backend();

}  // namespace quillmarsh::os_linux
