/*
 * Turns rule documents into lists of WfpFilter values without calling the system. Each of the
 * three renderers fills a WfpFilterSet through small readers that note a refusal for a value they
 * cannot use and carry on, so one pass can report several bad entries. At the end a single refusal
 * empties the filter list, so a caller gets the complete set or none of it. Order within the list
 * carries no meaning; direction, family, conditions and weight do. A separate function writes one
 * filter as a line of text.
 */
#include "platform/windows/wfp_filters.h"

#include <algorithm>

#include "platform/windows/wintun_tunnel.h"

namespace quillmarsh::os_windows {
namespace {

// Only a JSON integer from 1 to 65535 passes; the text "443" and port 0 do not. The value is read
// as long long so that 70000 is still seen as too large before it is narrowed to int.
std::optional<int> port_of(const Json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    const auto port = value.get<long long>();
    if (port < 1 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

// The entries of an optional list; a value that is neither a list nor null
// is refused under its key.
Json entries(const Json& rules, const char* key, std::vector<std::string>& refusals) {
    // Returns an empty list after a refusal too, so callers can loop over the result without a
    // check; the refusal alone marks the set as unusable.
    const auto found = rules.find(key);
    if (found == rules.end() || found->is_null()) return Json::array();
    if (found->is_array()) return *found;
    refusals.push_back(std::string(key) + ": not a list");
    return Json::array();
}

// A port named by key: absent or null gives none, anything but a port is
// refused.
std::optional<int> named_port(const Json& rules, const char* key,
                              std::vector<std::string>& refusals) {
    const auto found = rules.find(key);
    if (found == rules.end() || found->is_null()) return std::nullopt;
    // None comes back both for an absent port and for a refused one. Callers may go on building
    // filters as if no port was given, since the refusal makes the renderer drop them.
    const auto port = port_of(*found);
    if (!port) refusals.push_back(std::string(key) + ": '" + text::shown_value(*found) + "'");
    return port;
}

// The false given to parse_ip_net is used where a single address is expected; the callers that
// read networks pass true.
std::optional<IpNet> address_of(const Json& value) {
    return value.is_string() ? parse_ip_net(value.get<std::string>(), false) : std::nullopt;
}

// Sets what each filter needs. Conditions come from the fields a caller fills in afterwards, and
// each one narrows what the filter matches.
WfpFilter make(WfpDirection direction, bool v6, WfpAction action, std::uint64_t weight) {
    WfpFilter filter;
    filter.direction = direction;
    filter.v6 = v6;
    filter.action = action;
    filter.weight = weight;
    return filter;
}

// Loopback, an address lease and IPv6 neighbours: without them a block
// could cut the device off the very network it needs.
void link_allowances(std::vector<WfpFilter>& out, std::uint64_t weight, bool inbound_too) {
    // Gives five filters for one direction: loopback and lease for both families, plus the IPv6
    // neighbour messages. With inbound_too it gives ten.
    std::vector<WfpDirection> directions{WfpDirection::outbound};
    if (inbound_too) directions.push_back(WfpDirection::inbound);
    for (const auto direction : directions) {
        const bool in = direction == WfpDirection::inbound;
        for (const bool v6 : {false, true}) {
            auto loop = make(direction, v6, WfpAction::permit, weight);
            loop.loopback = true;
            out.push_back(loop);
            auto lease = make(direction, v6, WfpAction::permit, weight);
            lease.protocol = IP_PROTOCOL_UDP;
            // The DHCP ports: 68 and 67 for IPv4, 546 and 547 for IPv6.
            const int client = v6 ? 546 : 68, server = v6 ? 547 : 67;
            // Our client port talks to the server's, whichever way the
            // datagram goes.
            lease.local_port = client;
            lease.remote_ports = {{server, server}};
            out.push_back(lease);
        }
        // With an ICMP protocol, remote_ports holds message types, which the engine puts into the
        // field that carries them. IPv4 needs no such filter: it finds neighbours by ARP, which is
        // not IP traffic and does not reach these layers.
        auto neighbours = make(direction, true, WfpAction::permit, weight);
        neighbours.protocol = IP_PROTOCOL_ICMPV6;
        // Router solicitation (133) goes out, advertisement (134) comes in;
        // neighbour solicitation and advertisement (135, 136) both ways.
        if (in)
            neighbours.remote_ports = {{134, 136}};
        else
            neighbours.remote_ports = {{133, 133}, {135, 136}};
        out.push_back(neighbours);
    }
}

// Whatever leaves by one of the named adapters (or, for a prefix, by any
// adapter whose name starts so); "lo" is loopback.
void kill_switch_interfaces(const Json& rules, WfpFilterSet& set) {
    for (const char* key : {"interfaces", "interface_prefixes"}) {
        // The prefix case is tested first below, so "lo" means loopback only under "interfaces";
        // under "interface_prefixes" it is an ordinary prefix.
        const bool prefix = std::string(key) == "interface_prefixes";
        for (const auto& name : entries(rules, key, set.refusals)) {
            const std::string text = name.is_string() ? name.get<std::string>() : "";
            if (!valid_adapter_name(text)) {
                set.refusals.push_back(std::string(key) + ": '" + text::shown_value(name) +
                                       "' is not an interface name");
                continue;
            }
            // Layers are split by family, so one name gives two filters. A prefix is passed on
            // unresolved, as no adapter list is at hand here.
            for (const bool v6 : {false, true}) {
                auto filter =
                    make(WfpDirection::outbound, v6, WfpAction::permit, KILL_SWITCH_PERMIT_WEIGHT);
                if (prefix)
                    filter.interface_prefix = text;
                else if (text == "lo")
                    filter.loopback = true;
                else
                    filter.interface = text;
                set.filters.push_back(filter);
            }
        }
    }
}

// Permits what the device needs to get its tunnel back while the blocks stand: tunnel peers, named
// hosts, the service's probe, name resolution and the link allowances. All of them are outbound.
void kill_switch_way_back(const Json& rules, WfpFilterSet& set) {
    auto permit = [](const IpNet& to, std::optional<int> protocol, std::optional<int> port) {
        auto filter =
            make(WfpDirection::outbound, to.v6, WfpAction::permit, KILL_SWITCH_PERMIT_WEIGHT);
        // The family comes from the address itself, so one address gives one filter. With no
        // protocol and no port, everything to that address is let out.
        filter.remote = {to};
        filter.protocol = protocol;
        if (port) filter.remote_ports = {{*port, *port}};
        return filter;
    };
    for (const auto& peer : entries(rules, "peers", set.refusals)) {
        const auto to = peer.is_object() && peer.contains("address") ? address_of(peer["address"])
                                                                     : std::nullopt;
        const auto port =
            peer.is_object() && peer.contains("port") ? port_of(peer["port"]) : std::nullopt;
        // Both parts are required, so a peer without a port is refused rather than permitted on
        // every port.
        if (!to || !port) {
            set.refusals.push_back("peers: '" + text::shown_value(peer) +
                                   "' is not an address and port");
            continue;
        }
        // Limited to the tunnel program: other programs cannot use this permit to reach the peer.
        // A peer with port 51820 gives one UDP filter for exactly that port.
        auto filter = permit(*to, IP_PROTOCOL_UDP, port);
        filter.program = WfpProgram::tunnel;
        set.filters.push_back(filter);
    }
    // With host_port the hosts are reachable by TCP on that port alone; without it, by any
    // protocol and port.
    const auto host_port = named_port(rules, "host_port", set.refusals);
    for (const auto& host : entries(rules, "hosts", set.refusals)) {
        if (const auto to = address_of(host))
            set.filters.push_back(
                permit(*to, host_port ? std::optional(IP_PROTOCOL_TCP) : std::nullopt, host_port));
        else
            set.refusals.push_back("hosts: '" + text::shown_value(host) + "' is not an address");
    }
    // The probe has no remote address, so it may go anywhere on this TCP port, and the limit to
    // the service program is what keeps the permit narrow.
    if (const auto probe = named_port(rules, "probe_port", set.refusals)) {
        for (const bool v6 : {false, true}) {
            auto filter =
                make(WfpDirection::outbound, v6, WfpAction::permit, KILL_SWITCH_PERMIT_WEIGHT);
            filter.protocol = IP_PROTOCOL_TCP;
            filter.remote_ports = {{*probe, *probe}};
            filter.program = WfpProgram::service;
            set.filters.push_back(filter);
        }
    }
    // Three outcomes: absent or null keeps 53, a valid port replaces it, and a bad one leaves none
    // along with a refusal.
    std::optional<int> dns_port = 53;
    if (rules.contains("dns_port") && !rules["dns_port"].is_null())
        dns_port = named_port(rules, "dns_port", set.refusals);
    for (const auto& resolver : entries(rules, "resolvers", set.refusals)) {
        const auto to = address_of(resolver);
        if (!to) {
            set.refusals.push_back("resolvers: '" + text::shown_value(resolver) +
                                   "' is not an address");
            continue;
        }
        // The port was already refused. The loop still runs so that bad resolver entries are
        // reported as well.
        if (!dns_port) continue;
        // DNS uses TCP as well as UDP, for instance when an answer is too long for a datagram.
        for (const int protocol : {IP_PROTOCOL_UDP, IP_PROTOCOL_TCP})
            set.filters.push_back(permit(*to, protocol, dns_port));
    }
    link_allowances(set.filters, KILL_SWITCH_PERMIT_WEIGHT, false);
}

// Adds two blocks per network, one for each direction. The permits of the other steps win over
// them only while KILL_SWITCH_PERMIT_WEIGHT is the higher of the two weights.
void kill_switch_blocks(const Json& rules, WfpFilterSet& set) {
    std::size_t blocked = 0;
    for (const auto& route : entries(rules, "block", set.refusals)) {
        // Routes come from the broker as written: host bits are cleared
        // rather than refused, as the network they name is what is meant.
        const auto net = route.is_string()
                             ? parse_ip_net(route.get<std::string>(), true, HostBits::clear)
                             : std::nullopt;
        if (!net) {
            set.refusals.push_back("block: '" + text::shown_value(route) + "' is not a network");
            continue;
        }
        // Both ways: nothing opened to the network, nothing accepted from it.
        for (const auto direction : {WfpDirection::outbound, WfpDirection::inbound}) {
            auto filter = make(direction, net->v6, WfpAction::block, KILL_SWITCH_BLOCK_WEIGHT);
            filter.remote = {*net};
            set.filters.push_back(filter);
        }
        ++blocked;
    }
    // A kill switch that blocks nothing must not pass as a valid set, so an empty or absent list
    // is refused. The message is left out when something else was refused already, as that may be
    // the very reason nothing was counted.
    if (blocked == 0 && set.refusals.empty()) set.refusals.push_back("block: nothing to block");
}

// Reads a value that must be one of a few words. An absent key takes the fallback: "" is not among
// the allowed words, which makes "chain" and "verdict" required, while "protocol" becomes "any". A
// null that is present is not a string and gives none.
std::optional<std::string> word(const Json& rule, const char* key, const char* fallback,
                                std::initializer_list<const char*> allowed) {
    const Json value = rule.contains(key) ? rule[key] : Json(fallback);
    if (!value.is_string()) return std::nullopt;
    for (const char* each : allowed)
        if (value.get<std::string>() == each) return std::string(each);
    return std::nullopt;
}

// One host-policy rule's filters: one per address family it can match.
void host_rule(const Json& rule, const std::string& label, std::uint64_t weight,
               WfpFilterSet& set) {
    auto& refusals = set.refusals;
    // Remembers the count so that only this rule's own refusals stop it below; a bad rule earlier
    // in the list does not keep later ones from being checked.
    const std::size_t before = refusals.size();
    const auto chain = word(rule, "chain", "", {"input", "output"});
    const auto verdict = word(rule, "verdict", "", {"accept", "drop"});
    const auto protocol = word(rule, "protocol", "any", {"tcp", "udp", "icmp", "any"});
    for (const auto& [ok, key] :
         {std::pair{chain.has_value(), "chain"}, std::pair{verdict.has_value(), "verdict"},
          std::pair{protocol.has_value(), "protocol"}})
        if (!ok)
            refusals.push_back(label + key + " '" + text::shown_value(rule.value(key, Json())) +
                               "'");
    std::vector<std::pair<int, int>> ports;
    // An absent key gives an empty list, but an explicit null is not a list and is refused. The
    // same holds for "remote".
    const Json port_list = rule.value("ports", Json::array());
    if (!port_list.is_array()) refusals.push_back(label + "ports: not a list");
    for (const auto& range : port_list.is_array() ? port_list : Json::array()) {
        // A range is a list of exactly two ports, so a single port is written [443, 443]; [443]
        // and a bare 443 are refused.
        const auto low = range.is_array() && range.size() == 2 ? port_of(range[0]) : std::nullopt;
        const auto high = range.is_array() && range.size() == 2 ? port_of(range[1]) : std::nullopt;
        if (!low || !high || *low > *high)
            refusals.push_back(label + "ports: '" + text::shown_value(range) + "'");
        else
            ports.emplace_back(*low, *high);
    }
    // "any" is refused together with ports as well. If the protocol could not be read, this check
    // is skipped, since that is reported already.
    if (!ports.empty() && protocol && *protocol != "tcp" && *protocol != "udp")
        refusals.push_back(label + "ports need tcp or udp");
    std::vector<IpNet> remote;
    const Json remote_list = rule.value("remote", Json::array());
    if (!remote_list.is_array()) refusals.push_back(label + "remote: not a list");
    for (const auto& entry : remote_list.is_array() ? remote_list : Json::array()) {
        // The planner writes networks canonically; anything else did not
        // come from it.
        const auto net = entry.is_string()
                             ? parse_ip_net(entry.get<std::string>(), true, HostBits::refuse)
                             : std::nullopt;
        if (net)
            remote.push_back(*net);
        else
            refusals.push_back(label + "remote: '" + text::shown_value(entry) +
                               "' is not a network");
    }
    std::optional<IpNet> local;
    if (rule.contains("local") && !rule["local"].is_null()) {
        local = address_of(rule["local"]);
        if (!local)
            refusals.push_back(label + "local: '" + text::shown_value(rule["local"]) +
                               "' is not an address");
    }
    // Past this point chain, verdict and protocol each hold a value, which the dereferences below
    // rely on.
    if (refusals.size() != before) return;

    // Without local and remote a rule gives two filters; with one IPv4 network as remote it gives
    // one. A local IPv4 address with IPv6 networks only gives none, as no traffic could match.
    for (const bool v6 : {false, true}) {
        if (local && local->v6 != v6) continue;
        std::vector<IpNet> family;
        for (const auto& net : remote)
            if (net.v6 == v6) family.push_back(net);
        // Remote networks only of the other family: nothing to match here.
        if (!remote.empty() && family.empty()) continue;
        auto filter = make(*chain == "input" ? WfpDirection::inbound : WfpDirection::outbound, v6,
                           *verdict == "accept" ? WfpAction::permit : WfpAction::block, weight);
        filter.remote = family;
        filter.local = local;
        filter.remote_ports = ports;
        if (*protocol == "tcp") filter.protocol = IP_PROTOCOL_TCP;
        if (*protocol == "udp") filter.protocol = IP_PROTOCOL_UDP;
        // ICMP has a different protocol number in each family. For "any" the protocol stays unset,
        // so the filter matches whatever is carried.
        if (*protocol == "icmp") filter.protocol = v6 ? IP_PROTOCOL_ICMPV6 : IP_PROTOCOL_ICMP;
        set.filters.push_back(filter);
    }
}

}  // namespace

// Writes a field only when it is set, so a missing part means no condition on it. For ICMP,
// remote_port shows message types: the outbound neighbour filter ends in
// "remote_port=133,135-136".
std::string describe(const WfpFilter& f) {
    std::string out = f.direction == WfpDirection::outbound ? "out" : "in";
    out += f.v6 ? " v6" : " v4";
    out += f.action == WfpAction::permit ? " permit" : " block";
    out += " weight=" + std::to_string(f.weight);
    if (f.loopback) out += " loopback";
    if (f.interface) out += " interface=" + *f.interface;
    if (f.interface_prefix) out += " interface=" + *f.interface_prefix + "*";
    if (f.program != WfpProgram::any)
        out += f.program == WfpProgram::tunnel ? " program=tunnel" : " program=service";
    if (f.protocol) out += " protocol=" + std::to_string(*f.protocol);
    if (f.local) out += " local=" + f.local->text();
    if (f.local_port) out += " local_port=" + std::to_string(*f.local_port);
    for (std::size_t i = 0; i < f.remote.size(); ++i)
        out += (i ? "," : " remote=") + f.remote[i].text();
    for (std::size_t i = 0; i < f.remote_ports.size(); ++i) {
        const auto [low, high] = f.remote_ports[i];
        out += (i ? "," : " remote_port=") + std::to_string(low) +
               (low == high ? "" : "-" + std::to_string(high));
    }
    return out;
}

WfpFilterSet render_kill_switch_filters(const Json& rules) {
    WfpFilterSet set;
    if (!rules.is_object()) {
        set.refusals.push_back("rules: not a map");
        return set;
    }
    kill_switch_interfaces(rules, set);
    kill_switch_way_back(rules, set);
    // Runs last because it looks at the refusals so far before it adds "nothing to block".
    kill_switch_blocks(rules, set);
    if (!set.refusals.empty()) set.filters.clear();
    return set;
}

// Blocks whatever leaves the device, except from the tunnel's own addresses, to the local
// networks, by the tunnel program and for the link allowances.
WfpFilterSet render_full_tunnel_guard(const std::vector<std::string>& tunnel_addresses,
                                      const std::vector<std::string>& local) {
    WfpFilterSet set;
    // The returned pointer is good only until the next filter is added, as the vector may then
    // move. Each use sets one field at once and lets the pointer go.
    const auto permit = [&](bool v6) {
        set.filters.push_back(
            make(WfpDirection::outbound, v6, WfpAction::permit, KILL_SWITCH_PERMIT_WEIGHT));
        return &set.filters.back();
    };
    for (const auto& text : tunnel_addresses) {
        // Cuts off a prefix length such as "/24", because the filter is to match one source
        // address and not its network. Text without a slash is taken whole.
        const auto address = parse_ip_net(text.substr(0, text.find('/')), false);
        if (!address) {
            set.refusals.push_back("tunnel address: '" + text + "' is not an address");
            continue;
        }
        permit(address->v6)->local = *address;
    }
    for (const auto& text : local) {
        const auto net = parse_ip_net(text, true, HostBits::clear);
        if (!net) {
            set.refusals.push_back("local: '" + text + "' is not a network");
            continue;
        }
        permit(net->v6)->remote = {*net};
    }
    // The blocks carry no conditions and so match any outbound traffic of their family. The
    // exceptions hold only because permits have a weight of their own, which must be the higher
    // one.
    for (const bool v6 : {false, true}) {
        permit(v6)->program = WfpProgram::tunnel;
        set.filters.push_back(
            make(WfpDirection::outbound, v6, WfpAction::block, KILL_SWITCH_BLOCK_WEIGHT));
    }
    link_allowances(set.filters, KILL_SWITCH_PERMIT_WEIGHT, false);
    // Without a tunnel address the blocks would stop traffic inside the tunnel too, so such a set
    // is refused.
    if (tunnel_addresses.empty()) set.refusals.push_back("tunnel address: none");
    if (!set.refusals.empty()) set.filters.clear();
    return set;
}

WfpFilterSet render_host_policy_filters(const Json& rules) {
    WfpFilterSet set;
    if (!rules.is_array()) {
        set.refusals.push_back("rules: not a list");
        return set;
    }
    // Checked before anything is built; it also bounds how far the weights below count down.
    if (rules.size() > HOST_RULES_MAX) {
        set.refusals.push_back("rules: more than " + std::to_string(HOST_RULES_MAX));
        return set;
    }
    link_allowances(set.filters, HOST_ALLOWANCE_WEIGHT, true);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // Labels count from 1 while the index counts from 0: index 2 is "rule 3" and weighs
        // HOST_FIRST_RULE_WEIGHT - 2.
        const std::string label = "rule " + std::to_string(i + 1) + ": ";
        if (!rules[i].is_object()) {
            set.refusals.push_back(label + "not a map");
            continue;
        }
        // Earlier rules weigh more, so the first that matches decides, as
        // in the rule list's own order.
        host_rule(rules[i], label, HOST_FIRST_RULE_WEIGHT - i, set);
    }
    // This clears the link allowances as well, so a refused policy leaves no filters behind.
    if (!set.refusals.empty()) set.filters.clear();
    return set;
}

}  // namespace quillmarsh::os_windows
