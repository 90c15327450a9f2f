/*
 * Turns a JSON list of rules into the text of one nftables table with an input and an output
 * chain. render_host_policy walks the list once, and its checking helpers hand back parsed values
 * while appending complaints to one shared refusal list. lines_of sees a rule only after every
 * field of it has passed, and the table is put together only when the whole list has passed. A
 * result therefore carries either text or refusals, and the first bad rule does not hide the ones
 * after it.
 */
#include "platform/linux/nft_host_policy.h"

#include "platform/linux/nft_net.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

namespace quillmarsh::os_linux {
namespace {

using Net = NftNet;

std::optional<Net> parse_policy_net(const Json& value, bool with_prefix) {
    return parse_nft_net(value, with_prefix, HostBits::refuse);
}

// Hands back the word from the fixed list, not the caller's text, so only these literals can reach
// a rule. The match is exact: "TCP" or a null gives nullopt.
std::optional<std::string> one_of(const Json& value, std::initializer_list<const char*> words) {
    if (!value.is_string()) return std::nullopt;
    for (const char* word : words)
        if (value.get<std::string>() == word) return std::string(word);
    return std::nullopt;
}

// One item is written bare and several become an anonymous set, so "22" and "80" give "{ 22, 80
// }". An empty list would give braces with nothing in them, so callers test for that first.
std::string set_of(const std::vector<std::string>& items) {
    if (items.size() == 1) return items.front();
    std::string out = "{ ";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + " }";
}

// The nft lines of one checked rule; empty when it can match nothing (a
// local address of one family with remote networks only of the other).
std::vector<std::string> lines_of(const std::string& chain, const std::string& verdict,
                                  const std::string& protocol,
                                  const std::vector<std::string>& ports,
                                  const std::vector<Net>& remote, const std::optional<Net>& local) {
    // The remote end is the source of incoming packets and the destination of outgoing ones, so
    // the two address fields swap with the chain.
    const bool inbound = chain == "input";
    const char* remote_field = inbound ? "saddr" : "daddr";
    const char* local_field = inbound ? "daddr" : "saddr";
    // An nft line matches IPv4 with "ip" and IPv6 with "ip6", so each family needs a line of its
    // own. A local address fixes the family, mixed remote networks give two lines with IPv4 first,
    // and a rule without addresses gives one line that holds for both.
    std::vector<std::optional<bool>> families;  // v6 or not; nullopt: either
    if (local) {
        families.push_back(local->v6);
    } else if (remote.empty()) {
        families.push_back(std::nullopt);
    } else {
        for (bool v6 : {false, true})
            if (std::any_of(remote.begin(), remote.end(), [&](const Net& n) { return n.v6 == v6; }))
                families.push_back(v6);
    }
    std::vector<std::string> lines;
    for (const auto& family : families) {
        std::string line;
        const char* ip = family && *family ? "ip6" : "ip";
        if (local) line += std::string(ip) + " " + local_field + " " + local->text + " ";
        if (!remote.empty()) {
            std::vector<std::string> nets;
            // Reading the family here relies on the branches above, which push nullopt only when
            // there are no remote networks.
            for (const auto& net : remote)
                if (net.v6 == *family) nets.push_back(net.text);
            // Reached when the local address is of one family and all the remote networks are of
            // the other. Writing the line without its remote part would widen the rule to every
            // remote host.
            if (nets.empty()) continue;
            line += std::string(ip) + " " + remote_field + " " + set_of(nets) + " ";
        }
        if (protocol == "tcp" || protocol == "udp") {
            line += "meta l4proto " + protocol + " ";
            if (!ports.empty()) line += "th dport " + set_of(ports) + " ";
        } else if (protocol == "icmp") {
            // ICMP has a different protocol number in each family, so a line without a family has
            // to name both.
            line += !family   ? "meta l4proto { icmp, ipv6-icmp } "
                    : *family ? "meta l4proto ipv6-icmp "
                              : "meta l4proto icmp ";
        }
        lines.push_back(line + verdict);
    }
    return lines;
}

// A rule's port ranges as nft texts ("22", "8000-8080"); a range that is
// not one is refused under the rule's `name`.
std::vector<std::string> checked_ports(const Json& rule, const std::string& name,
                                       std::vector<std::string>& refusals) {
    std::vector<std::string> ports;
    // A missing key means no port limit, but an explicit null is not a list and is refused.
    const Json port_list = rule.value("ports", Json::array());
    if (!port_list.is_array()) refusals.push_back(name + "ports: not a list");
    for (const auto& range : port_list.is_array() ? port_list : Json::array()) {
        // The order matters: shape and type are settled before the numbers are read. A single port
        // is still a pair, [22, 22], and [8080, 8000] fails because the low end comes first.
        const bool ok = range.is_array() && range.size() == 2 && range[0].is_number_integer() &&
                        range[1].is_number_integer() && range[0].get<long long>() >= 1 &&
                        range[0].get<long long>() <= range[1].get<long long>() &&
                        range[1].get<long long>() <= 65535;
        if (!ok) {
            refusals.push_back(name + "ports: '" + text::shown_value(range) + "'");
            continue;
        }
        const auto low = range[0].get<long long>(), high = range[1].get<long long>();
        ports.push_back(low == high ? std::to_string(low)
                                    : std::to_string(low) + "-" + std::to_string(high));
    }
    return ports;
}

std::vector<Net> checked_remote(const Json& rule, const std::string& name,
                                std::vector<std::string>& refusals) {
    std::vector<Net> remote;
    const Json remote_list = rule.value("remote", Json::array());
    if (!remote_list.is_array()) refusals.push_back(name + "remote: not a list");
    for (const auto& entry : remote_list.is_array() ? remote_list : Json::array()) {
        if (const auto net = parse_policy_net(entry, true))
            remote.push_back(*net);
        else
            refusals.push_back(name + "remote: '" + text::shown_value(entry) + "' is not a network");
    }
    return remote;
}

}  // namespace

RenderedRuleset render_host_policy(const std::string& table, const Json& rules) {
    RenderedRuleset out;
    auto& refusals = out.refusals;
    // A bad table name does not end the work: the rules are still checked, so that their refusals
    // are reported in the same pass.
    if (!valid_table_name(table))
        refusals.push_back("table: '" + text::shown_value(table) + "' is not ours");
    if (!rules.is_array()) {
        refusals.push_back("rules: not a list");
        return out;
    }
    std::vector<std::string> input, output;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const Json& rule = rules[i];
        const std::string name = "rule " + std::to_string(i + 1) + ": ";
        if (!rule.is_object()) {
            refusals.push_back(name + "not a map");
            continue;
        }
        // Remembering the count lets this rule be judged by its own refusals, whatever earlier
        // rules added.
        const std::size_t before = refusals.size();
        const auto chain = one_of(rule.value("chain", Json()), {"input", "output"});
        const auto verdict = one_of(rule.value("verdict", Json()), {"accept", "drop"});
        // Only the protocol has a default. A missing chain or verdict is refused below.
        const auto protocol =
            one_of(rule.value("protocol", Json("any")), {"tcp", "udp", "icmp", "any"});
        if (!chain)
            refusals.push_back(name + "chain '" + text::shown_value(rule.value("chain", Json())) + "'");
        if (!verdict)
            refusals.push_back(name + "verdict '" + text::shown_value(rule.value("verdict", Json())) + "'");
        if (!protocol)
            refusals.push_back(name + "protocol '" + text::shown_value(rule.value("protocol", Json())) +
                               "'");

        const std::vector<std::string> ports = checked_ports(rule, name, refusals);
        // An unknown protocol was refused above and is not reported twice. A rule with ports and
        // no protocol counts as "any" and is refused here.
        if (!ports.empty() && protocol && *protocol != "tcp" && *protocol != "udp")
            refusals.push_back(name + "ports need tcp or udp");
        const std::vector<Net> remote = checked_remote(rule, name, refusals);
        std::optional<Net> local;
        if (rule.contains("local") && !rule["local"].is_null()) {
            local = parse_policy_net(rule["local"], false);
            if (!local)
                refusals.push_back(name + "local: '" + text::shown_value(rule["local"]) +
                                   "' is not an address");
        }
        // Everything below reads the chain, verdict and protocol without testing them. That holds
        // because each missing one has pushed a refusal above.
        if (refusals.size() != before) continue;
        auto& into = *chain == "input" ? input : output;
        // The order of the rules is kept, since the first accept or drop that matches ends the
        // walk through the chain.
        for (auto& line : lines_of(*chain, *verdict, *protocol, ports, remote, local))
            into.push_back(std::move(line));
    }
    if (!refusals.empty()) return out;

    // Replies to this device's own connections (and to connections it let in)
    // pass before any pushed rule, as does what keeps the link itself up.
    const std::vector<std::string> input_first{
        "ct direction reply accept",
        "ct state related accept",
        "iifname \"lo\" accept",
        "udp sport 67 udp dport 68 accept",
        "udp sport 547 udp dport 546 accept",
        "icmpv6 type { nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert } accept"};
    // The DHCP ports are those of the input list turned round: a client sends from 68 to 67 and
    // hears back from 67 on 68.
    const std::vector<std::string> output_first{
        "ct direction reply accept", "oifname \"lo\" accept", "udp sport 68 udp dport 67 accept",
        "udp sport 546 udp dport 547 accept",
        "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept"};

    // An inet table sees both IPv4 and IPv6, so one table is enough for the lines of either
    // family.
    std::string text = "table inet " + table + " {\n";
    for (const auto& [chain, first, lines] : {std::tuple{"input", &input_first, &input},
                                              std::tuple{"output", &output_first, &output}}) {
        text += std::string("\tchain ") + chain + " {\n";
        // With an accept policy, a packet that no line matches passes. A policy meant to block
        // everything else has to end with its own drop rule.
        text += std::string("\t\ttype filter hook ") + chain + " priority filter; policy accept;\n";
        for (const auto& line : *first) text += "\t\t" + line + "\n";
        for (const auto& line : *lines) text += "\t\t" + line + "\n";
        text += "\t}\n";
    }
    text += "}\n";
    out.text = std::move(text);
    return out;
}

}  // namespace quillmarsh::os_linux
