/*
 * Decides whether traffic must be blocked because a tunnel that should carry it does not, and
 * describes the block without loading it. plan takes its inputs through a fixed chain of tests,
 * and the first that applies settles the state: not armed, not enforceable here, nothing exposed,
 * no way back, captive portal, and finally engaged. Routes, peers and hosts are first brought to
 * one canonical text, so set operations become plain string comparisons; the host policy planner
 * uses the same helpers. drifted then compares a recorded fingerprint with a later reading. All
 * functions work from their arguments alone and keep no state.
 */
#include "policy/kill_switch.h"

#include "utils/socket_headers.h"

#include <algorithm>
#include <cstring>

#include "policy/agent_policy.h"
#include "utils/constants.h"

namespace quillmarsh::kill_switch {
namespace {

struct Parsed {
    int family = 0;
    // In network byte order, as inet_pton writes it. An IPv4 address fills the first four bytes.
    unsigned char bytes[16] = {};
    int prefix = -1;  // -1: no prefix written
};

std::optional<Parsed> parse(const std::string& text) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    Parsed out;
    std::string address = text;
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        address = text.substr(0, slash);
        const std::string digits = text.substr(slash + 1);
        // At most three digits, so std::stoi cannot overflow. A trailing slash with nothing after
        // it is refused, not read as having no prefix.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        out.prefix = std::stoi(digits);
    }
    if (::inet_pton(AF_INET, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET;
    } else if (::inet_pton(AF_INET6, address.c_str(), out.bytes) == 1) {
        out.family = AF_INET6;
    } else {
        return std::nullopt;
    }
    // The limit depends on the family, so it is tested after the address is known: /33 fails for
    // IPv4 but is valid for IPv6.
    const int bits = out.family == AF_INET ? 32 : 128;
    if (out.prefix > bits) return std::nullopt;
    return out;
}

std::string text_of(const Parsed& p) {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(p.family, p.bytes, buffer, sizeof buffer);
    return buffer;
}

void add_once(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::optional<std::string> canonical_address(const std::string& text) {
    const auto p = parse(text);
    // Any written prefix is refused, even /32, so callers get a single host and not a network.
    if (!p || p->prefix != -1) return std::nullopt;
    return text_of(*p);
}

std::optional<std::string> canonical_cidr(const std::string& text) {
    auto p = parse(text);
    if (!p) return std::nullopt;
    const int bits = p->family == AF_INET ? 32 : 128;
    if (p->prefix == -1) p->prefix = bits;
    // Host bits are cleared, so "10.1.2.3/16" and "10.1.0.0/16" are one route.
    const int bytes = bits / 8;
    for (int i = 0; i < bytes; ++i) {
        const int keep = std::clamp(p->prefix - i * 8, 0, 8);
        p->bytes[i] &= static_cast<unsigned char>(keep == 8 ? 0xff : (0xff00 >> keep) & 0xff);
    }
    return text_of(*p) + "/" + std::to_string(p->prefix);
}

// A mode that is neither required nor user choice, including an unknown word, leaves the switch
// off whatever the user chose.
Arming arming(const std::string& mode, bool choice) {
    if (mode == agent_policy::MODE_REQUIRED) return Arming{true, true, false};
    if (mode == agent_policy::MODE_USER_CHOICE) return Arming{choice, false, true};
    return Arming{false, false, false};
}

namespace {

// The leak set: what must not leave in the clear, before what a tunnel that
// is up carries now is taken out. Any tunnel being up is not enough: a site
// whose bring-up failed would send its routes out by the default route while
// another site's tunnel stood.
std::vector<std::string> leak_set(const Inputs& in) {
    if (in.full_tunnel) return {"0.0.0.0/0", "::/0"};
    std::vector<std::string> protect;
    // Routes that do not parse are dropped, so a list of unreadable routes ends as an empty set
    // and plan goes to standby.
    for (const auto& route : in.routes)
        if (const auto cidr = canonical_cidr(route)) add_once(protect, *cidr);
    return protect;
}

// [[address, port], ...] as checked {address, port} entries, once each.
Json checked_peers(const Json& pairs) {
    Json peers = Json::array();
    if (!pairs.is_array()) return peers;
    for (const auto& pair : pairs) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
            !pair[1].is_number_integer())
            continue;
        const auto address = canonical_address(pair[0].get<std::string>());
        const long long port = pair[1].get<long long>();
        if (!address || port < 1 || port > 65535) continue;
        // Address and port together make the identity, so one address on two ports stays as two
        // peers.
        const Json entry{{"address", *address}, {"port", port}};
        if (std::find(peers.begin(), peers.end(), entry) == peers.end()) peers.push_back(entry);
    }
    return peers;
}

}  // namespace

Json plan(const Inputs& in) {
    const Arming arm = arming(in.mode, in.choice);
    Json out = Json::object();
    out["state"] = STATE_OFF;
    out["engaged"] = false;
    out["armed"] = arm.armed;
    out["forced"] = arm.forced;
    out["user_may_disable"] = arm.user_may_disable;
    out["reason"] = nullptr;
    out["desired"] = nullptr;
    // Leaves engaged false and desired null as set above, so a standby result carries no block to
    // load.
    auto standby = [&](const char* reason) {
        out["state"] = STATE_STANDBY;
        out["reason"] = reason;
        return out;
    };

    if (!arm.armed) {
        out["reason"] =
            in.mode == agent_policy::MODE_USER_CHOICE ? REASON_USER_OFF : REASON_FORBIDDEN;
        return out;
    }
    // Tested after arming, so a switch that is off reports why it is off and not that the platform
    // cannot enforce it.
    if (in.platform_refusal) {
        out["state"] = constants::KILL_SWITCH_UNENFORCEABLE;
        out["reason"] = *in.platform_refusal;
        return out;
    }

    const std::vector<std::string> protect = leak_set(in);
    if (protect.empty()) return standby(REASON_NOTHING_TO_PROTECT);
    std::vector<std::string> carried;
    for (const auto& route : in.carried)
        if (const auto cidr = canonical_cidr(route)) add_once(carried, *cidr);
    std::vector<std::string> block;
    for (const auto& cidr : protect)
        if (std::find(carried.begin(), carried.end(), cidr) == carried.end()) block.push_back(cidr);
    if (block.empty()) return standby(REASON_TUNNEL_UP);

    // The way back: without the peers and the broker, blocking would also cut
    // the handshake and the grant request that end the outage.
    const Json peers = checked_peers(in.peers);
    std::vector<std::string> hosts, resolvers;
    for (const auto& host : in.broker)
        if (const auto address = canonical_address(host)) add_once(hosts, *address);
    for (const auto& resolver : in.resolvers)
        if (const auto address = canonical_address(resolver)) add_once(resolvers, *address);
    // Both are needed, since either one alone cannot restore the tunnel. Broker entries count only
    // as plain addresses; a host name is dropped above. Missing resolvers do not prevent engaging.
    if (peers.empty() || hosts.empty()) return standby(REASON_NO_WAY_BACK);

    // A portal delays the block for a limited time: once portal_seconds reaches the allowance, the
    // switch engages even if the portal is still there.
    if (in.portal && in.portal_seconds < PORTAL_ALLOWANCE_SECONDS) return standby(REASON_PORTAL);

    // An absent or out-of-range port becomes null and does not stop the switch from engaging.
    const auto port_or_null = [](const std::optional<int>& port) {
        return port && *port >= 1 && *port <= 65535 ? Json(*port) : Json(nullptr);
    };
    Json prefixes = Json::array();
    if (!in.tunnel_prefix.empty()) prefixes.push_back(in.tunnel_prefix);
    out["state"] = STATE_ENGAGED;
    out["engaged"] = true;
    // Three protected networks with one carried leave two to block, which is partial; with none
    // carried the sizes are equal and the full reason is used.
    out["reason"] = block.size() < protect.size() ? REASON_PARTIAL : REASON_ENGAGED;
    out["desired"] = Json{{"block", block},
                          {"interfaces", Json::array({"lo"})},
                          {"interface_prefixes", prefixes},
                          {"peers", peers},
                          {"hosts", hosts},
                          {"host_port", port_or_null(in.broker_port)},
                          {"resolvers", resolvers},
                          {"dns_port", DNS_PORT},
                          {"probe_port", port_or_null(in.probe_port)}};
    return out;
}

std::optional<bool> drifted(const Json& mark, const Json& reading) {
    // An unavailable reading gives no answer instead of claiming drift. An available one without a
    // fingerprint compares as null, so it counts as drift against any non-null mark.
    if (!reading.is_object() || reading.value("available", false) != true) return std::nullopt;
    const Json now = reading.contains("fingerprint") ? reading["fingerprint"] : Json();
    return now != mark;
}

}  // namespace quillmarsh::kill_switch
