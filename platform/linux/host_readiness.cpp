/*
 * Finds out whether tunnels can work on this host and words the answer for people. read_host_facts
 * looks at files, folders and the program search path and fills a HostFacts; grade_host_readiness
 * turns that into four entries, in a fixed order, without touching the host again. An optional
 * left empty means the question could not be answered, and it is graded "unchecked" instead of
 * "fail". host_readiness joins the two with the default paths.
 */
#include "platform/linux/host_readiness.h"

#include <sys/utsname.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/linux/tunnel_dns.h"
#include "platform/posix/command_runner.h"

namespace quillmarsh::os_linux {
namespace {

Json entry(const char* name, const char* status, std::string detail) {
    return Json{{"name", name}, {"status", status}, {"detail", std::move(detail)}};
}

// Whether the kernel's module lists name WireGuard; none when they cannot be
// read (the service's sandbox hides them).
std::optional<bool> module_listed(const std::filesystem::path& modules_root) {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    // The running kernel's release names the folder, so modules installed for another kernel do
    // not count.
    const auto dir = modules_root / names.release;
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        // No modules at all for this kernel (a container's view, a kernel
        // built without them) is an answer; a refused look is not.
        if (ec == std::errc::no_such_file_or_directory || (!ec && !std::filesystem::exists(dir)))
            return false;
        return std::nullopt;
    }
    bool read_any = false;
    // The first list names what is built into the kernel, the second what can be loaded. The text
    // searched for has no line end, so "kernel/drivers/net/wireguard/wireguard.ko.zst:" matches as
    // well as a plain ".ko".
    for (const char* list : {"modules.builtin", "modules.dep"}) {
        std::ifstream in(dir / list);
        if (!in) continue;
        read_any = true;
        for (std::string line; std::getline(in, line);)
            if (line.find("/wireguard.ko") != std::string::npos) return true;
    }
    // One readable list without a match is enough for a no; only when neither opened is the answer
    // none.
    return read_any ? std::optional<bool>(false) : std::nullopt;
}

}  // namespace

HostFacts read_host_facts(const HostFactsOptions& options) {
    HostFacts facts;
    std::error_code ec;
    // With the error code a path that cannot be examined counts as not loaded instead of throwing,
    // and the module lists are asked next. When it is loaded, kernel_wireguard_loadable stays
    // none.
    facts.kernel_wireguard_loaded = std::filesystem::exists(options.sys_module / "wireguard", ec);
    if (!facts.kernel_wireguard_loaded)
        facts.kernel_wireguard_loadable = module_listed(options.modules_root);
    const auto found = [&](const char* name) {
        return os_posix::find_program(name, options.search_path).has_value();
    };
    facts.wireguard_go = found("wireguard-go");
    TunnelDnsOptions dns;
    dns.resolved_socket = options.resolved_socket;
    dns.search_path = options.search_path;
    switch (resolver_manager(dns)) {
        case ResolverManager::Resolved:
            facts.resolver_manager = "systemd-resolved";
            break;
        case ResolverManager::Resolvconf:
            facts.resolver_manager = "openresolv";
            break;
        case ResolverManager::None:
            break;
    }
    if (std::ifstream in(options.src_valid_mark); in) {
        std::string value;
        // Only "1" counts as on and another word as off; a file that cannot be opened or holds no
        // word leaves the fact none.
        if (in >> value) facts.src_valid_mark = value == "1";
    }
    facts.wg = found("wg");
    facts.nft = found("nft");
    facts.ip = found("ip");
    return facts;
}

// The order of the branches matters: an installed wireguard-go settles the question before the
// less certain module lists are considered. An empty optional equals neither true nor false, so it
// falls through both comparisons to the "unchecked" branch; testing it as a plain condition would
// merge "no" with "could not tell".
Json grade_host_readiness(const HostFacts& f) {
    Json out = Json::array();
    if (f.kernel_wireguard_loaded)
        out.push_back(entry("wireguard", "ok", "The kernel's WireGuard is loaded."));
    else if (f.wireguard_go)
        out.push_back(entry("wireguard", "ok", "wireguard-go is installed for WireGuard."));
    else if (f.kernel_wireguard_loadable == true)
        out.push_back(entry("wireguard", "ok", "The kernel can load WireGuard."));
    else if (f.kernel_wireguard_loadable == false)
        out.push_back(entry("wireguard", "fail",
                            "This kernel has no WireGuard and wireguard-go is not installed, so no "
                            "tunnel can come up. Install the wireguard-go package."));
    else
        out.push_back(entry("wireguard", "unchecked",
                            "WireGuard is not loaded and wireguard-go is not installed; a tunnel "
                            "comes up only if the kernel can load WireGuard. Installing the "
                            "wireguard-go package makes sure."));

    if (!f.resolver_manager.empty())
        out.push_back(
            entry("resolver", "ok", f.resolver_manager + " takes a tunnel's name servers."));
    else
        out.push_back(entry("resolver", "fail",
                            "Neither systemd-resolved nor openresolv is installed, so a site whose "
                            "settings name resolvers cannot connect. Install systemd-resolved or "
                            "openresolv."));

    if (f.src_valid_mark == true)
        out.push_back(entry("src_valid_mark", "ok",
                            "The kernel setting tunnels need (from "
                            "/usr/lib/sysctl.d/quillmarsh-agent.conf) is on."));
    else if (f.src_valid_mark == false)
        out.push_back(entry("src_valid_mark", "fail",
                            "The kernel setting tunnels need is off, so no tunnel can come up. "
                            "The package sets it in /usr/lib/sysctl.d/quillmarsh-agent.conf; "
                            "restarting the service applies it."));
    else
        out.push_back(entry("src_valid_mark", "unchecked",
                            "The kernel setting tunnels need (from "
                            "/usr/lib/sysctl.d/quillmarsh-agent.conf) could not be read."));

    std::vector<std::string> missing;
    if (!f.wg) missing.push_back("wg (package wireguard-tools)");
    if (!f.nft) missing.push_back("nft (package nftables)");
    if (!f.ip) missing.push_back("ip (package iproute2)");
    // The three programs share one entry; without wg and ip it reads "Missing: wg (package
    // wireguard-tools), ip (package iproute2)" and then what fails.
    if (missing.empty()) {
        out.push_back(entry("programs", "ok", "wg, nft and ip are installed."));
    } else {
        std::string list;
        for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
        out.push_back(entry("programs", "fail",
                            "Missing: " + list +
                                ". Without them tunnels, the kill switch or the host firewall "
                                "cannot work."));
    }
    return out;
}

// The catch also covers the grading, whose strings and JSON need memory.
Json host_readiness() noexcept {
    try {
        return grade_host_readiness(read_host_facts());
    } catch (...) {
        return Json::array();
    }
}

}  // namespace quillmarsh::os_linux
