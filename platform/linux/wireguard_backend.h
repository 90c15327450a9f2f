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
// Every route of an interface goes into a routing table of its own, reached by
// policy rules for everything not carrying TUNNEL_FWMARK, the mark all our
// interfaces put on their own encrypted packets: those always leave by the
// main table, whatever the tunnels route (docs/tunnels.md has the design).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/backends/tunnel_backend.h"

namespace quillmarsh::os_linux {

inline constexpr const char* CONFIG_SUBDIR = "wireguard";

// The firewall mark every interface of ours sets on its encrypted packets.
inline constexpr unsigned TUNNEL_FWMARK = 0x51ff0000u;
// Rule preferences: specific routes of every site, then the main table without
// its default route, then the full-tunnel table.
inline constexpr unsigned RULE_PREF_SITE = 21000;
inline constexpr unsigned RULE_PREF_SUPPRESS = 21010;
inline constexpr unsigned RULE_PREF_FULL = 21020;
// What one bring-up (or teardown) may take in all, every tool run included.
inline constexpr std::chrono::milliseconds OPERATION_BUDGET{30000};

struct WireGuardOptions {
    // Where configurations are kept; the state folder's CONFIG_SUBDIR when empty.
    std::filesystem::path config_dir;
    // Folders searched for ip, wg and wireguard-go, in order.
    std::vector<std::string> search_path = {"/usr/sbin", "/usr/bin",        "/sbin",
                                            "/bin",      "/usr/local/sbin", "/usr/local/bin"};
    // Skip the kernel module and use wireguard-go straight away.
    bool userspace_only = false;
    // The time budget of one bring-up or teardown.
    std::chrono::milliseconds budget = OPERATION_BUDGET;
    // The naming prefix every site interface of the agent shares; the tunnel
    // address is accepted on any interface with it, since one grant puts the
    // same client address on every site's interface.
    std::string interface_prefix = "qmwg";
};

// The nftables table of an interface's reverse-path and anti-spoofing rules
// ("qm_tun_" and the interface name, dashes and dots made underscores).
std::string guard_table_for(const std::string& interface);

std::shared_ptr<platform_dispatch::TunnelBackend> make_tunnel_backend();
std::shared_ptr<platform_dispatch::TunnelBackend> make_wireguard_backend(WireGuardOptions options);

// The routing table of an interface's routes: 0x51000000 plus 24 bits of a
// hash of its name, clear of the system tables.
unsigned routing_table_for(const std::string& interface);
// The table of a full tunnel's default route (0x52000000 plus the same 24
// bits), looked up after the main table's specific routes.
unsigned full_table_for(const std::string& interface);

}  // namespace quillmarsh::os_linux
