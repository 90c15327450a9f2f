// The tunnel and firewall backends as the platform table hands them out,
// against the real system calls. Under Wine there is no Wintun driver and
// no filtering engine behind the calls, so this checks what can be checked
// without them: the table's wiring, and that an absent adapter or a missing
// tunnel program fails cleanly and leaves nothing behind. Windows only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/backends/host_firewall.h"
#include "platform/backends/tunnel_backend.h"
#include "platform/platform_dispatch.h"
#include "platform/windows/wintun_tunnel.h"
#include "scoped_env.h"
#include "utils/config.h"
#include "utils/errors.h"

#include <windows.h>

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
namespace win = quillmarsh::os_windows;
using quillmarsh::testing_win::ScopedVar;

namespace tunnel_firewall_live_test {

const std::string CONFIG =
    "[Interface]\nPrivateKey = oK56DE9Ue9zK76rAc8pBl6opph+1v36lm7cXXsQKrQM=\n"
    "Address = 100.64.0.7/32\n[Peer]\nPublicKey = HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=\n"
    "Endpoint = 192.0.2.4:51820\nAllowedIPs = 10.10.0.0/16\n";

TEST(TunnelOnWindows, TheTableHandsOutTheWintunAndWfpBackends) {
    EXPECT_NE(std::dynamic_pointer_cast<pd::TunnelBackend>(pd::resolve(pd::BackendKind::Tunnel)),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<pd::HostFirewallBackend>(
                  pd::resolve(pd::BackendKind::HostFirewall)),
              nullptr);
}

TEST(TunnelOnWindows, AMissingTunnelProgramFailsAndLeavesNothing) {
    const fs::path state =
        fs::temp_directory_path() / ("qm-tunnel-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(state);
    ScopedVar state_dir(quillmarsh::config::STATE_DIR_ENV, state.string());
    win::WintunOptions options;
    options.host = win::make_system_tunnel_host();
    const auto backend = win::make_wintun_backend(options);

    EXPECT_FALSE(backend->is_up("qmwg-absent").value());
    EXPECT_NO_THROW(backend->down("qmwg-absent"));
    const auto managed = backend->managed_interfaces("qmwg").value();
    EXPECT_TRUE(managed.names.empty());

    // No wireguard-go.exe beside the test program.
    EXPECT_THROW(backend->up("qmwg-live", CONFIG), quillmarsh::TunnelError);
    EXPECT_FALSE(fs::exists(state / "wireguard" / "qmwg-live.json"));
    EXPECT_FALSE(backend->is_up("qmwg-live").value());
    fs::remove_all(state);
}

TEST(TunnelOnWindows, KeysComeFromTheTable) {
    const auto backend =
        std::dynamic_pointer_cast<pd::TunnelBackend>(pd::resolve(pd::BackendKind::Tunnel));
    ASSERT_NE(backend, nullptr);
    quillmarsh::platform_dispatch::WireGuardKeyPair pair;
    try {
        pair = backend->generate_keypair();
    } catch (const quillmarsh::TunnelError& error) {
        GTEST_SKIP() << error.what();  // a build without OpenSSL
    }
    EXPECT_EQ(pair.public_key.size(), 44u);
    EXPECT_NE(pair.public_key, pair.private_key);
}

}  // namespace tunnel_firewall_live_test
