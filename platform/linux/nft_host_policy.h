// The nftables text of the organisation's host policy, rendered from the
// planner's backend rules into the agent's own table.
//
// Every value is checked again here and written back from its parsed form
// (addresses canonical, ports as numbers, words from fixed sets), so nothing
// the cloud sent reaches the script as text. One bad rule refuses the whole
// set, with one refusal line per bad value.
//
// Ahead of any pushed rule, both chains let through what the device needs to
// stay reachable whatever the policy says: replies to its own connections,
// loopback, DHCP and IPv6 neighbour discovery.
#pragma once

#include <string>

#include "platform/linux/nft_ruleset.h"
#include "utils/json.h"

namespace quillmarsh::os_linux {

// `rules` in the form host_policy::backend_rules writes; an empty list gives
// a table with only the allowances.
RenderedRuleset render_host_policy(const std::string& table, const Json& rules);

}  // namespace quillmarsh::os_linux
