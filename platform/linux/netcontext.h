// What this Linux host can see of the network it stands on, read without
// starting any program: the default gateway and the interface that reaches
// it, that interface's local subnet (IPv4, and IPv6 beside it), and the DNS
// search suffix.
//
// Routes and addresses come from rtnetlink, over a socket opened on each call
// in the calling thread's network namespace. Only the main routing table
// counts, and interfaces named with the agent's tunnel prefix never do: a
// tunnel of ours is not "the network". The DNS suffix comes from the resolver
// files (systemd-resolved's upstream file first, where it runs, then
// /etc/resolv.conf); it is text from whoever runs the network, so only a
// well-formed domain name is passed on, as data.
//
// A reading is kept and answered again while nothing can have moved: the
// backend keeps one netlink socket subscribed to route and address
// announcements in the namespace of the thread that last read, and notes the
// resolver files' identity (inode, size, times), so that a status poll costs
// a peek and a stat per file rather than four dumps. A caller in another
// namespace, an announcement, a changed file or a reading older than
// `max_age` (which bounds a change the watch cannot see) reads afresh.
//
// Observation set: {"gateway_ip", "interface", "local_subnet", "dns_suffix",
// "ipv4": {...}, "ipv6": {...}}. The top-level gateway, interface and subnet
// are IPv4's when the host has an IPv4 default route, else IPv6's. A key is
// present only when the host showed it. Never raises: a failed read leaves its
// keys out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/backends/netcontext.h"
#include "utils/json.h"

namespace quillmarsh::os_linux {

struct NetcontextOptions {
    // Resolver files, the first that names a search domain wins.
    std::vector<std::filesystem::path> resolver_files = {"/run/systemd/resolve/resolv.conf",
                                                         "/etc/resolv.conf"};
    // Interfaces whose name starts with this are the agent's own tunnels.
    std::string own_prefix = "qmwg";
    // The longest a reading is answered again.
    std::chrono::milliseconds max_age{30000};
};

// {"gateway_ip", "interface", "local_subnet"} of one address family (4 or 6),
// read now from rtnetlink; empty when the family has no default route.
Json default_route_view(int family, const std::string& own_prefix);

// The first search domain of a resolv.conf text ("search" or "domain"
// lines; the last such line is in force), when it is a DNS name.
std::optional<std::string> dns_suffix_from_resolv_conf(std::string_view text);

std::shared_ptr<platform_dispatch::NetcontextBackend> make_netcontext_backend(
    NetcontextOptions options = {});

}  // namespace quillmarsh::os_linux
