// Name resolvers for a tunnel interface on Linux: while a tunnel whose
// configuration names resolvers is up, name lookups go to those resolvers.
//
// Where systemd-resolved runs, the servers are set on the interface's link
// (`resolvectl dns`) with the catch-all routing domain (`resolvectl domain
// ~.`), so every lookup is routed to them; elsewhere they are handed to
// `resolvconf` (Debian's openresolv) as the interface's exclusive entry.
// Removal reverts the link or deletes the entry. Tools run as argument lists
// from the system folders, never through a shell.
//
// A tool's exit status is not taken as proof: openresolv returns 0 when it
// could not rewrite /etc/resolv.conf (a read-only /etc), and systemd-resolved
// takes servers for a link that nothing sends lookups to when
// /etc/resolv.conf does not point at it. Each install is read back (the
// link's servers from `resolvectl dns`, the nameservers of /etc/resolv.conf)
// and counts only when the servers are where lookups will find them.
//
// Only addresses that parse as IPv4 or IPv6 reach a tool or a resolver file:
// the servers come from the cloud's configuration, and a line of text from
// there must never become a line of /etc/resolv.conf.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::os_linux {

enum class ResolverManager { Resolved, Resolvconf, None };

struct TunnelDnsOptions {
    // systemd-resolved answers here while it runs.
    std::filesystem::path resolved_socket = "/run/systemd/resolve/io.systemd.Resolve";
    std::string search_path = "/usr/bin:/bin:/usr/sbin:/sbin";
    // The file the C library's resolver reads.
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    // When the caller's time budget (a tunnel's whole bring-up) ends: no
    // tool runs past it. Without one each tool gets 10 seconds.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Which of the two mechanisms serves this host now.
ResolverManager resolver_manager(const TunnelDnsOptions& options = {});

// The servers in canonical text form. Raises TunnelError when one is not an
// IP address (nothing is installed then).
std::vector<std::string> checked_servers(const std::vector<std::string>& servers);

// The resolvconf entry for the servers: one "nameserver" line each.
std::string resolvconf_entry(const std::vector<std::string>& servers);

// The "nameserver" addresses of a resolv.conf text, in canonical form; lines
// that are not one are skipped.
std::vector<std::string> resolv_conf_nameservers(std::string_view text);

// The servers `resolvectl dns INTERFACE` lists for the link, in canonical
// form (a "#name" or "%scope" suffix dropped).
std::vector<std::string> resolvectl_link_servers(std::string_view text);

// Installs the servers for the interface. Raises TunnelError when they
// cannot be installed (no mechanism, a tool failed, a server is not an
// address) or the read-back does not find them where lookups go; what was
// installed is taken away again then. An empty list installs nothing. With
// systemd-resolved, lookups of `domains` (and everything else, `~.`) are
// routed to the link: a search domain the LAN hands out is longer than `~.`
// and would otherwise win for the organisation's names.
void install_tunnel_resolvers(const std::string& interface, const std::vector<std::string>& servers,
                              const std::vector<std::string>& domains = {},
                              const TunnelDnsOptions& options = {});

// The arguments of `resolvectl domain` for the interface.
std::vector<std::string> routing_domain_args(const std::string& interface,
                                             const std::vector<std::string>& domains);

// Takes whatever this interface installed away again. Never raises: a
// failure is logged, since the interface is going away regardless.
void remove_tunnel_resolvers(const std::string& interface,
                             const TunnelDnsOptions& options = {}) noexcept;

}  // namespace quillmarsh::os_linux
