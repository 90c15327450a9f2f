// WireGuard on Linux: kernel WireGuard where the kernel has it, else the
// userspace wireguard-go, configured with `wg` and `ip` (iproute2).
//
// Tools run as argument lists, never through a shell, found only in a fixed
// list of system folders. The private key reaches `wg` through an anonymous
// memory file and is never written to disk. Beside each interface it makes, the backend keeps the
// rendered configuration without its key (CONFIG_SUBDIR of the state folder,
// folder 0700, files 0600, named <interface>.conf); that file is how a later
// run tells an interface of ours from one that merely shares our naming, and
// it is removed when the interface is taken down.
//
// Full-tunnel routes (a /0 prefix) go into a routing table of the interface's
// own, reached by policy rules for everything not marked by WireGuard itself,
// so the tunnel's own packets still leave by the ordinary route.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "os_specific/backends/tunnel_backend.h"

namespace quillmarsh::os_linux {

inline constexpr const char* CONFIG_SUBDIR = "wireguard";

struct WireGuardOptions {
    // Where configurations are kept; the state folder's CONFIG_SUBDIR when empty.
    std::filesystem::path config_dir;
    // Folders searched for ip, wg and wireguard-go, in order.
    std::vector<std::string> search_path = {"/usr/sbin", "/usr/bin",        "/sbin",
                                            "/bin",      "/usr/local/sbin", "/usr/local/bin"};
    // Skip the kernel module and use wireguard-go straight away.
    bool userspace_only = false;
};

std::shared_ptr<platform_dispatch::TunnelBackend> make_tunnel_backend();
std::shared_ptr<platform_dispatch::TunnelBackend> make_wireguard_backend(WireGuardOptions options);

// The routing table and firewall mark of an interface's full-tunnel routes:
// 0x51000000 plus 24 bits of a hash of its name, clear of the system tables.
unsigned routing_table_for(const std::string& interface);

}  // namespace quillmarsh::os_linux
