// The Linux host firewall: one nftables table per namespace of ours, loaded
// and read back by running the `nft` program. The library behind that program
// is GPL-licensed, so the service never links it; a separate program keeps
// the service's own licence intact.
//
// A ruleset is loaded in one transaction (the old table and the new one never
// both missing), removed by table name whatever state a dead run left, and
// read back as the table's listing, whose SHA-256 is the fingerprint the
// controller compares later. Every operation sits behind the host-mutation
// guard: without it nothing is loaded, removed or even read.
//
// The program is started from the calling thread and inherits its network
// namespace, so a caller that entered another namespace gets that namespace's
// tables.
#pragma once

#include <memory>
#include <string>

#include "platform/backends/host_firewall.h"

namespace quillmarsh::os_linux {

struct NftOptions {
    std::string kill_switch_table;  // KILL_SWITCH_TABLE when empty
    std::string host_policy_table;  // HOST_POLICY_TABLE when empty
};

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_host_firewall_backend();
std::shared_ptr<platform_dispatch::HostFirewallBackend> make_nft_host_firewall(NftOptions options);

inline constexpr const char* NFT_REFUSED_REASON = platform_dispatch::FIREWALL_REFUSED_REASON;
inline constexpr const char* NFT_FAILED_REASON = platform_dispatch::FIREWALL_FAILED_REASON;
inline constexpr const char* NFT_POLICY_REFUSED_REASON =
    platform_dispatch::FIREWALL_POLICY_REFUSED_REASON;

}  // namespace quillmarsh::os_linux
