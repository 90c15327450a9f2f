/*
 * Turns the kill switch rules from JSON into the text of one nftables table, or into a list of
 * reasons for refusing them. Each entry is parsed into a checked form before it is placed in a
 * rule, and faults are gathered rather than thrown, so one pass reports them together. Accept
 * rules come before the drops, and the chains accept by default, so only the listed networks are
 * cut off, apart from the exceptions above them. The text is filled in only when there are no
 * refusals.
 */
#include "os_specific/linux/nft_ruleset.h"

#include "os_specific/linux/nft_net.h"

#include <fmt/format.h>

#include "os_specific/linux/wireguard_backend.h"

#include <algorithm>
#include <optional>

namespace quillmarsh::os_linux {
namespace {

using Net = NftNet;

std::optional<Net> parse_net(const Json& value, bool with_prefix) {
    return parse_nft_net(value, with_prefix, HostBits::clear);
}

// Takes JSON integers from 1 to 65535 only: the string "53" and the number 53.0 are both refused,
// as is 0.
std::optional<int> parse_port(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    const long long port = value.get<long long>();
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

const char* family(const Net& net) {
    return net.v6 ? "ip6" : "ip";
}

// A missing or null key counts as an empty list, while any other non-array is recorded as a
// refusal. contains() must come first, because operator[] on a const object requires the key to
// exist. The result is a reference into `rules` or to the static empty array, so nothing is
// copied.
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

// The name must be longer than the prefix alone and at most 32 bytes. Limiting it to letters,
// digits and underscores keeps out spaces, braces and newlines, which would be read as nft syntax
// in a script.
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
    // Quotes and '*' are excluded because the name goes inside a quoted nft string, where a
    // trailing '*' would turn an exact match into a wildcard.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

// `definition` must bring its own table block. When it is empty, the script ends after the delete
// and the table is simply gone.
std::string replace_table_script(const std::string& table, const std::string& definition) {
    // Adding first makes the delete succeed whether or not the table existed,
    // and the whole buffer is one transaction: the host never sees a moment
    // without the old table or the new one.
    return "add table inet " + table + "\ndelete table inet " + table + "\n" + definition;
}

RenderedRuleset render_kill_switch(const std::string& table, const Json& rules) {
    RenderedRuleset out;
    auto& refusals = out.refusals;
    if (!valid_table_name(table))
        refusals.push_back("table: '" + text::shown_value(table) + "' is not ours");
    if (!rules.is_object()) {
        refusals.push_back("rules: not a map");
        return out;
    }

    // Order decides the outcome: an accept or drop ends the chain for that packet. A peer inside a
    // blocked network stays reachable because its accept stands before the drop. `forward`
    // receives only the prefix accepts and the drops, so the exceptions for peers, hosts and
    // resolvers apply to this host's own traffic alone.
    std::vector<std::string> lines;
    std::vector<std::string> forward;
    for (const auto& name : list_of(rules, "interfaces", refusals)) {
        if (name.is_string() && valid_interface_name(name.get<std::string>()))
            lines.push_back("oifname \"" + name.get<std::string>() + "\" accept");
        else
            refusals.push_back("interfaces: '" + text::shown_value(name) +
                               "' is not an interface name");
    }
    for (const auto& name : list_of(rules, "interface_prefixes", refusals)) {
        if (name.is_string() && valid_interface_name(name.get<std::string>(), true)) {
            lines.push_back("oifname \"" + name.get<std::string>() + "*\" accept");
            forward.push_back(lines.back());
        } else
            refusals.push_back("interface_prefixes: '" + text::shown_value(name) +
                               "' is not an interface name");
    }
    for (const auto& peer : list_of(rules, "peers", refusals)) {
        const auto net = peer.is_object() && peer.contains("address")
                             ? parse_net(peer["address"], false)
                             : std::nullopt;
        const auto port =
            peer.is_object() && peer.contains("port") ? parse_port(peer["port"]) : std::nullopt;
        if (!net || !port) {
            refusals.push_back("peers: '" + text::shown_value(peer) +
                               "' is not an address and port");
            continue;
        }
        // Only the tunnels' own packets, which carry our mark: any other
        // program could otherwise reach the appliance's port in the clear.
        const std::string mark = fmt::format("{:#x}", TUNNEL_FWMARK);
        // Masking before comparing lets a packet match when other mark bits are set as well, as
        // long as all of ours are.
        lines.push_back(std::string(family(*net)) + " daddr " + net->text + " udp dport " +
                        std::to_string(*port) + " meta mark and " + mark + " == " + mark +
                        " accept");
    }
    // The broker by its HTTPS port when the plan names one.
    std::string host_port;
    if (rules.contains("host_port") && !rules["host_port"].is_null()) {
        if (const auto port = parse_port(rules["host_port"]))
            host_port = " tcp dport " + std::to_string(*port);
        else
            refusals.push_back("host_port: '" + text::shown_value(rules["host_port"]) + "'");
    }
    for (const auto& host : list_of(rules, "hosts", refusals)) {
        if (const auto net = parse_net(host, false))
            lines.push_back(std::string(family(*net)) + " daddr " + net->text + host_port +
                            " accept");
        else
            refusals.push_back("hosts: '" + text::shown_value(host) + "' is not an address");
    }
    // A missing or null port means 53. An invalid one leaves this empty: resolver addresses are
    // still checked so that their faults are reported too, but no rule is built from them.
    std::optional<int> dns_port = 53;
    if (rules.contains("dns_port") && !rules["dns_port"].is_null()) {
        dns_port = parse_port(rules["dns_port"]);
        if (!dns_port)
            refusals.push_back("dns_port: '" + text::shown_value(rules["dns_port"]) + "'");
    }
    for (const auto& resolver : list_of(rules, "resolvers", refusals)) {
        const auto net = parse_net(resolver, false);
        if (!net) {
            refusals.push_back("resolvers: '" + text::shown_value(resolver) +
                               "' is not an address");
            continue;
        }
        if (!dns_port) continue;
        // Both protocols are needed, since DNS moves to TCP when an answer does not fit in a UDP
        // reply.
        for (const char* proto : {"udp", "tcp"})
            lines.push_back(std::string(family(*net)) + " daddr " + net->text + " " + proto +
                            " dport " + std::to_string(*dns_port) + " accept");
    }
    // The link itself: an address lease and IPv6 neighbours, without which the
    // device could lose the network it needs to reach the peers at all.
    lines.push_back("udp sport 68 udp dport 67 accept");
    lines.push_back("udp sport 546 udp dport 547 accept");
    lines.push_back(
        "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept");

    std::size_t blocked = 0;
    for (const auto& route : list_of(rules, "block", refusals)) {
        if (const auto net = parse_net(route, true)) {
            lines.push_back(std::string(family(*net)) + " daddr " + net->text + " drop");
            forward.push_back(lines.back());
            ++blocked;
        } else {
            refusals.push_back("block: '" + text::shown_value(route) + "' is not a network");
        }
    }
    // Added only when nothing else was refused, so a block list with bad entries is reported by
    // those entries and not also as empty.
    if (blocked == 0 && refusals.empty()) refusals.push_back("block: nothing to block");
    // Leaves `text` empty, so a caller has to look at `refusals` before loading it: an empty
    // definition would remove the table instead of arming it.
    if (!refusals.empty()) return out;

    std::string text = "table inet " + table + " {\n\tchain output {\n";
    text += "\t\ttype filter hook output priority filter; policy accept;\n";
    for (const auto& line : lines) text += "\t\t" + line + "\n";
    text += "\t}\n\tchain forward {\n";
    text += "\t\ttype filter hook forward priority filter; policy accept;\n";
    for (const auto& line : forward) text += "\t\t" + line + "\n";
    text += "\t}\n}\n";
    out.text = std::move(text);
    return out;
}

}  // namespace quillmarsh::os_linux
