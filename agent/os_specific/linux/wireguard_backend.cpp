#include "os_specific/linux/wireguard_backend.h"

#include "os_specific/wg_keys.h"
#include "utils/errors.h"

namespace quillmarsh::os_linux {
namespace {

class WireGuardBackend final : public platform_dispatch::TunnelBackend {
  public:
    platform_dispatch::WireGuardKeyPair generate_keypair() override { return wg_keys::generate(); }
    void up(const std::string& interface, const std::string&) override {
        throw TunnelError("bringing up " + interface + " is not part of this build yet",
                          "Quillmarsh can't set up a secure connection on this system yet.");
    }
    void down(const std::string&) override {}
};

}  // namespace

std::shared_ptr<platform_dispatch::TunnelBackend> make_tunnel_backend() {
    return std::make_shared<WireGuardBackend>();
}

}  // namespace quillmarsh::os_linux
