#include "platform/linux/nft_ruleset.h"

#include "platform/linux/nft_net.h"

#include <fmt/format.h>

#include "platform/linux/wireguard_backend.h"

#include <algorithm>
#include <optional>

namespace quillmarsh::os_linux {
namespace {

using Net = NftNet;

std::optional<Net> parse_net(const Json& value, bool with_prefix) {
    return parse_nft_net(value, with_prefix, HostBits::clear);
}

std::optional<int> parse_port(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    const long long port = value.get<long long>();
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

const char* family(const Net& net) {
    return net.v6 ? "ip6" : "ip";
}

const Json& list_of(const Json& rules, const char* key, std::vector<std::string>& refusals) {
    static const Json empty = Json::array();
    if (!rules.contains(key) || rules[key].is_null()) return empty;
    if (!rules[key].is_array()) {
        refusals.push_back(std::string(key) + ": not a list");
        return empty;
    }
    return rules[key];
}

}  // namespace

bool valid_table_name(const std::string& name) {
    const std::string prefix = TABLE_PREFIX;
    if (name.size() <= prefix.size() || name.size() > 32 || name.rfind(prefix, 0) != 0)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

bool valid_interface_name(const std::string& name, bool prefix) {
    // IFNAMSIZ less the terminator; a prefix leaves room for the wildcard.
    const std::size_t most = prefix ? 14 : 15;
    if (name.empty() || name.size() > most) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

std::string replace_table_script(const std::string& table, const std::string& definition) {
    // Adding first makes the delete succeed whether or not the table existed,
    // and the whole buffer is one transaction: the host never sees a moment
    // without the old table or the new one.
    return "add table inet " + table + "\ndelete table inet " + table + "\n" + definition;
}

namespace {

// The kill switch's lines as they are checked: `output` for what the device
// sends, `forward` for what it routes for guests, which get only the way
// through our tunnels and the block itself.
struct KillSwitchLines {
    std::vector<std::string> output, forward;
    std::vector<std::string>& refusals;
};

void add_interfaces(const Json& rules, KillSwitchLines& k) {
    for (const auto& name : list_of(rules, "interfaces", k.refusals)) {
        if (name.is_string() && valid_interface_name(name.get<std::string>()))
            k.output.push_back("oifname \"" + name.get<std::string>() + "\" accept");
        else
            k.refusals.push_back("interfaces: '" + text::shown_value(name) + "' is not an interface name");
    }
    for (const auto& name : list_of(rules, "interface_prefixes", k.refusals)) {
        if (name.is_string() && valid_interface_name(name.get<std::string>(), true)) {
            k.output.push_back("oifname \"" + name.get<std::string>() + "*\" accept");
            k.forward.push_back(k.output.back());
        } else {
            k.refusals.push_back("interface_prefixes: '" + text::shown_value(name) +
                                 "' is not an interface name");
        }
    }
}

void add_peers(const Json& rules, KillSwitchLines& k) {
    const std::string mark = fmt::format("{:#x}", TUNNEL_FWMARK);
    for (const auto& peer : list_of(rules, "peers", k.refusals)) {
        const auto net = peer.is_object() && peer.contains("address")
                             ? parse_net(peer["address"], false)
                             : std::nullopt;
        const auto port =
            peer.is_object() && peer.contains("port") ? parse_port(peer["port"]) : std::nullopt;
        if (!net || !port) {
            k.refusals.push_back("peers: '" + text::shown_value(peer) + "' is not an address and port");
            continue;
        }
        // Only the tunnels' own packets, which carry our mark: any other
        // program could otherwise reach the appliance's port in the clear.
        k.output.push_back(std::string(family(*net)) + " daddr " + net->text + " udp dport " +
                           std::to_string(*port) + " meta mark and " + mark + " == " + mark +
                           " accept");
    }
}

// A port the rules name, or none when the key is absent or null; a value
// that is not a port is refused.
std::optional<int> named_port(const Json& rules, const char* key, KillSwitchLines& k) {
    if (!rules.contains(key) || rules[key].is_null()) return std::nullopt;
    const auto port = parse_port(rules[key]);
    if (!port) k.refusals.push_back(std::string(key) + ": '" + text::shown_value(rules[key]) + "'");
    return port;
}

// The way back: the broker (by its HTTPS port when the plan names one), the
// resolvers on the DNS port, and the service's own captive-portal probe, a
// plain-HTTP request only a process allowed to mark its sockets can send.
void add_way_back(const Json& rules, KillSwitchLines& k) {
    const auto host_port = named_port(rules, "host_port", k);
    const std::string port_match = host_port ? " tcp dport " + std::to_string(*host_port) : "";
    for (const auto& host : list_of(rules, "hosts", k.refusals)) {
        if (const auto net = parse_net(host, false))
            k.output.push_back(std::string(family(*net)) + " daddr " + net->text + port_match +
                               " accept");
        else
            k.refusals.push_back("hosts: '" + text::shown_value(host) + "' is not an address");
    }
    if (const auto probe_port = named_port(rules, "probe_port", k)) {
        const std::string mark = fmt::format("{:#x}", TUNNEL_FWMARK);
        k.output.push_back("tcp dport " + std::to_string(*probe_port) + " meta mark and " + mark +
                           " == " + mark + " accept");
    }
    std::optional<int> dns_port = 53;
    if (rules.contains("dns_port") && !rules["dns_port"].is_null())
        dns_port = named_port(rules, "dns_port", k);
    for (const auto& resolver : list_of(rules, "resolvers", k.refusals)) {
        const auto net = parse_net(resolver, false);
        if (!net) {
            k.refusals.push_back("resolvers: '" + text::shown_value(resolver) + "' is not an address");
            continue;
        }
        if (!dns_port) continue;
        for (const char* proto : {"udp", "tcp"})
            k.output.push_back(std::string(family(*net)) + " daddr " + net->text + " " + proto +
                               " dport " + std::to_string(*dns_port) + " accept");
    }
    // The link itself: an address lease and IPv6 neighbours, without which the
    // device could lose the network it needs to reach the peers at all.
    k.output.push_back("udp sport 68 udp dport 67 accept");
    k.output.push_back("udp sport 546 udp dport 547 accept");
    k.output.push_back(
        "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept");
}

void add_block(const Json& rules, KillSwitchLines& k) {
    std::size_t blocked = 0;
    for (const auto& route : list_of(rules, "block", k.refusals)) {
        if (const auto net = parse_net(route, true)) {
            k.output.push_back(std::string(family(*net)) + " daddr " + net->text + " drop");
            k.forward.push_back(k.output.back());
            ++blocked;
        } else {
            k.refusals.push_back("block: '" + text::shown_value(route) + "' is not a network");
        }
    }
    if (blocked == 0 && k.refusals.empty()) k.refusals.push_back("block: nothing to block");
}

std::string chain(const char* name, const char* hook, const std::vector<std::string>& lines) {
    std::string text = std::string("\tchain ") + name + " {\n\t\ttype filter hook " + hook +
                       " priority filter; policy accept;\n";
    for (const auto& line : lines) text += "\t\t" + line + "\n";
    return text + "\t}\n";
}

}  // namespace

RenderedRuleset render_kill_switch(const std::string& table, const Json& rules) {
    RenderedRuleset out;
    if (!valid_table_name(table))
        out.refusals.push_back("table: '" + text::shown_value(table) + "' is not ours");
    if (!rules.is_object()) {
        out.refusals.push_back("rules: not a map");
        return out;
    }
    KillSwitchLines k{{}, {}, out.refusals};
    add_interfaces(rules, k);
    add_peers(rules, k);
    add_way_back(rules, k);
    add_block(rules, k);
    if (!out.refusals.empty()) return out;
    out.text = "table inet " + table + " {\n" + chain("output", "output", k.output) +
               chain("forward", "forward", k.forward) + "}\n";
    return out;
}

}  // namespace quillmarsh::os_linux
