// Whether this Linux host has what a first connect needs, asked before any
// connect so that a missing piece shows in the self-check and the
// diagnostics answer instead of as a failed site: WireGuard (the kernel's, or
// wireguard-go), a resolver manager for a tunnel's resolvers
// (systemd-resolved or openresolv), the kernel setting marked tunnel packets
// need, and the programs the service runs (wg, nft, ip).
//
// Reading the host (read_host_facts) is kept apart from grading it
// (grade_host_readiness), so the sentences are tested on any machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::os_linux {

struct HostFactsOptions {
    std::filesystem::path sys_module = "/sys/module";
    std::filesystem::path modules_root = "/lib/modules";
    std::filesystem::path src_valid_mark = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
    std::filesystem::path resolved_socket = "/run/systemd/resolve/io.systemd.Resolve";
    std::string search_path = "/usr/bin:/bin:/usr/sbin:/sbin";
};

// Yes, no, or none: could not tell.
struct HostFacts {
    bool kernel_wireguard_loaded = false;
    std::optional<bool> kernel_wireguard_loadable;  // none: the module list is unreadable
    bool wireguard_go = false;
    std::string resolver_manager;  // "systemd-resolved", "openresolv" or ""
    std::optional<bool> src_valid_mark;
    bool wg = false, nft = false, ip = false;
};

HostFacts read_host_facts(const HostFactsOptions& options = {});

// A list of {name, status ("ok", "fail" or "unchecked"), detail}: "wireguard",
// "resolver", "src_valid_mark", "programs".
Json grade_host_readiness(const HostFacts& facts);

// Both, never raising (an unexpected failure gives an empty list).
Json host_readiness() noexcept;

}  // namespace quillmarsh::os_linux
