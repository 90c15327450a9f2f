// The agent's Windows Filtering Platform filters, rendered from the same
// rules the other platforms' firewalls take.
//
// A filter here is a description, not a system object: which layer (an
// outbound connection or an accepted inbound one, per address family), what
// it matches, permit or block, and its weight inside the agent's sublayer.
// The applier turns descriptions into filters; nothing here touches the
// host. Every value is parsed and written back from its parsed form, and a
// set with one bad value is refused whole, one refusal line per value, so a
// ruleset that cannot be rendered whole is never loaded in part.
//
// Each namespace (the kill switch, the host policy) has a sublayer of its
// own. Inside one sublayer the heaviest matching filter decides; across
// sublayers a block anywhere wins. So a packet must pass both namespaces,
// as it must pass both nftables tables on Linux, and inside each the weights
// give the order: the kill switch's way back above its blocks, the host
// policy's allowances above its rules, its rules in the order given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/windows/ip_net.h"
#include "utils/json.h"

namespace quillmarsh::os_windows {

// The kill switch and the host policy belong to the firewall backend; the
// full-tunnel guard to the tunnel backend, which raises it with a full tunnel.
enum class WfpNamespace { kill_switch, host_policy, tunnel_guard };
// The connection-authorising layers: a connection this device opens (or a
// first datagram it sends), and one it accepts.
enum class WfpDirection { outbound, inbound };
enum class WfpAction { permit, block };
// Filters that only hold for one of our own programs, matched by image path.
enum class WfpProgram { any, tunnel, service };

inline constexpr int IP_PROTOCOL_ICMP = 1;
inline constexpr int IP_PROTOCOL_TCP = 6;
inline constexpr int IP_PROTOCOL_UDP = 17;
inline constexpr int IP_PROTOCOL_ICMPV6 = 58;

inline constexpr std::uint64_t KILL_SWITCH_PERMIT_WEIGHT = 15;
inline constexpr std::uint64_t KILL_SWITCH_BLOCK_WEIGHT = 1;
inline constexpr std::uint64_t HOST_ALLOWANCE_WEIGHT = 1u << 21;
inline constexpr std::uint64_t HOST_FIRST_RULE_WEIGHT = 1u << 20;
// More rules than weights below the allowances is refused outright.
inline constexpr std::size_t HOST_RULES_MAX = 100000;

struct WfpFilter {
    WfpDirection direction = WfpDirection::outbound;
    bool v6 = false;
    WfpAction action = WfpAction::permit;
    std::uint64_t weight = 0;
    std::vector<IpNet> remote;  // any of them; empty matches every address
    std::optional<IpNet> local;
    std::optional<int> protocol;
    // Ranges of the remote port, any of them; for ICMP the message type.
    std::vector<std::pair<int, int>> remote_ports;
    std::optional<int> local_port;
    std::optional<std::string> interface;         // an adapter by name
    std::optional<std::string> interface_prefix;  // every adapter whose name starts so
    bool loopback = false;
    WfpProgram program = WfpProgram::any;

    bool operator==(const WfpFilter&) const = default;
};

// One line naming every field that is set, in a fixed order: what the fake
// engine keeps, what an installed filter carries as its description, and
// what the fingerprint of a namespace is taken over.
std::string describe(const WfpFilter& filter);

struct WfpFilterSet {
    std::vector<WfpFilter> filters;
    std::vector<std::string> refusals;  // non-empty: nothing may be loaded
};

// The kill switch's rules as the planner writes them ({"block", "interfaces",
// "interface_prefixes", "peers", "hosts", "host_port", "resolvers",
// "dns_port", "probe_port"}). The interface "lo" is loopback. A peer passes
// only for the tunnel program and the probe port only for the service, so
// no other program can use those openings in the clear.
WfpFilterSet render_kill_switch_filters(const Json& rules);

// What makes a full tunnel mean what it says: routes alone lose to any more
// specific route (a LAN route overlapping the internet, a rogue DHCP
// server's halves of the address space), so everything this device opens
// is refused unless it leaves from a tunnel address (which the strong host
// model sends only by its own adapter), is the tunnel program's own
// traffic, stays on a directly connected network (`local`), or keeps the
// link alive. Addresses may carry a prefix length, which is ignored.
WfpFilterSet render_full_tunnel_guard(const std::vector<std::string>& tunnel_addresses,
                                      const std::vector<std::string>& local);

// The host policy's backend rules ([{"chain", "verdict", "protocol",
// "ports", "remote", "local"}...]). Ahead of them: loopback, DHCP and IPv6
// neighbour discovery. Replies to connections already authorised need no
// filter of their own: these layers see a connection once, not its packets.
WfpFilterSet render_host_policy_filters(const Json& rules);

}  // namespace quillmarsh::os_windows
