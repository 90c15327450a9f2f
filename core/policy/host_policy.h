// The host policy's planner: the rules the organisation's firewall pushes for
// this device's own firewall, turned into a plan of checked, portable rules.
//
// Pure: document in, rules out. Rendering for a platform and loading belong
// to the host-firewall backend. A document with any rule this planner cannot
// accept gives no rules at all, only the refusal reasons: a policy loaded in
// part would leave a hole while reporting success.
//
// The rule vocabulary (also in docs/host-policy.md):
//   {"id": text, "direction": "inbound"|"outbound", "action": "allow"|"deny",
//    "protocol": "tcp"|"udp"|"icmp"|"any", "ports": [22, "8000-8080"],
//    "remote": [address or CIDR...], "only_while_connected": bool,
//    "only_from_client_address": bool, "description": text}
// Rules are taken in order and the first that matches decides; traffic no
// rule matches passes. A key outside this vocabulary refuses the document,
// since ignoring a condition could widen what a rule lets through.
//
// The agent's own allowances come before any pushed rule, so no pushed rule
// can cut the device off from the broker or its WireGuard peers (planned
// here), nor from loopback, DHCP, neighbour discovery or the replies to its
// own connections (fixed in every backend).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::host_policy {

inline constexpr const char* STATE_COMPUTED = "computed";
inline constexpr const char* STATE_REFUSED = "refused";
inline constexpr const char* STATE_NOT_COMPUTED = "not_computed";

// Where a planned rule came from.
inline constexpr const char* SOURCE_AGENT = "agent";
inline constexpr const char* SOURCE_DOH = "doh";
inline constexpr const char* SOURCE_POLICY = "policy";

inline constexpr std::size_t MAX_RULES = 256;
inline constexpr std::size_t MAX_REMOTES = 64;
inline constexpr std::size_t MAX_PORTS = 32;

inline constexpr const char* UNKNOWN_SUFFIX =
    "Whatever rules this device already had stay as they were.";
inline constexpr const char* REASON_NOTHING =
    "Your firewall doesn't restrict this device's own traffic.";
inline constexpr const char* REASON_REFUSED =
    "Quillmarsh couldn't accept every rule your firewall sent, so it applied none of them.";

// Well-known public DNS-over-HTTPS resolvers; blocking them keeps name
// lookups on the resolvers the organisation chose.
const std::vector<std::string>& DOH_RESOLVERS();

// What the device needs to reach whatever a pushed rule says: the broker's
// addresses and the WireGuard peers' endpoints ([[address, port], ...]).
struct Allowances {
    std::vector<std::string> hosts;
    Json peers = Json::array();
};

// {state, version, rules, refusals, inactive, reason}. Rules conditioned on
// the tunnel (only while connected, only from the client address) are left
// out while their condition does not hold, and counted in `inactive`.
Json build_plan(const Json& document, bool block_doh, const std::vector<std::string>& extra_doh,
                bool connected, const std::optional<std::string>& expected_address,
                const Allowances& keep = {});

// {desired, changed, added, removed}: what should be loaded now against what
// was (null: nothing loaded by this process). Order matters, since the first
// matching rule decides.
Json reconcile(const Json& previous, const Json& plan);

// The backend's form of the rules:
//   {"chain": "input"|"output", "verdict": "accept"|"drop",
//    "protocol": "tcp"|"udp"|"icmp"|"any", "ports": [[low, high]...],
//    "remote": [CIDR...], "local": address|null}
Json backend_rules(const Json& desired);

// The plan for "nobody told us": no rules are known, which is not the same as
// a computed plan without rules.
Json not_computed(const std::string& reason);

// The Protection tab's payload for a plan and (optionally) its enforcement.
Json answer(const Json& plan, const Json& enforcement = nullptr);

}  // namespace quillmarsh::host_policy
