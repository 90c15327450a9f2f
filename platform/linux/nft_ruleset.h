// The nftables text of the agent's kill switch, rendered from its rules.
//
// Rule text is built only from values this module has checked itself:
// addresses and networks that parse (and are written back in canonical form),
// ports in range, and interface names from a narrow alphabet. Anything else
// is refused as a whole, with one refusal line per bad value, so that a
// ruleset that cannot be rendered whole is never loaded in part.
#pragma once

#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::os_linux {

// One table per namespace of ours. The "qm_" prefix is how the posture
// collector tells our tables from the machine's own firewall.
inline constexpr const char* KILL_SWITCH_TABLE = "qm_killswitch";
inline constexpr const char* HOST_POLICY_TABLE = "qm_agent";
inline constexpr const char* TABLE_PREFIX = "qm_";

struct RenderedRuleset {
    std::string text;                   // the table's definition, ready to load
    std::vector<std::string> refusals;  // non-empty: nothing may be loaded
};

// The rules as the planner writes them:
//   {"block": [CIDR...], "interfaces": [name...], "interface_prefixes": [prefix...],
//    "peers": [{"address", "port"}...], "hosts": [address...], "host_port": port|null,
//    "resolvers": [address...], "dns_port": 53}
// What the device sends (the output hook): traffic leaving by an allowed
// interface, to a peer's UDP port, to a host, to a resolver's DNS port, or
// needed to keep the link itself up (DHCP, IPv6 neighbour discovery) passes;
// the rest bound for a blocked network is dropped. What the device forwards
// (containers, virtual machines; the forward hook) passes only by an allowed
// interface prefix: the other exceptions are the device's own way back.
RenderedRuleset render_kill_switch(const std::string& table, const Json& rules);

// A table name of ours: TABLE_PREFIX, then letters, digits and underscores.
bool valid_table_name(const std::string& name);
// An interface name (or, with `prefix`, the start of one) nftables may quote.
bool valid_interface_name(const std::string& name, bool prefix = false);

// The script that replaces `table` in one transaction: created empty if
// absent, deleted, defined afresh. `definition` empty: only removes it.
std::string replace_table_script(const std::string& table, const std::string& definition);

}  // namespace quillmarsh::os_linux
