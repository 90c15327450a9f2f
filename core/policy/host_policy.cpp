/*
 * Builds the device's firewall plan from a pushed document in one pass that gathers complaints and
 * judges them at the end. build_plan sends each pushed rule through check_rule, adds deny rules
 * for DNS-over-HTTPS resolvers when asked, and puts the agent's own allowances in front once there
 * is something to restrict. Addresses and ports are reduced to one canonical text on the way in,
 * because reconcile later compares whole rules for equality. backend_rules turns the agreed rules
 * into the loader's shape, and answer reports a plan together with what enforcement said about it.
 * Nothing mutable is kept between calls, so the caller holds the previously loaded rules and
 * passes them back to reconcile.
 */
#include "policy/host_policy.h"

#include <algorithm>
#include <map>
#include <set>

#include "policy/kill_switch.h"

namespace quillmarsh::host_policy {
namespace {

// A key listed here passes the vocabulary check in check_rule, so a new one also needs its own
// handling there; otherwise it would be accepted and have no effect.
const std::set<std::string>& RULE_KEYS() {
    static const std::set<std::string> keys{"id",
                                            "direction",
                                            "action",
                                            "protocol",
                                            "ports",
                                            "remote",
                                            "only_while_connected",
                                            "only_from_client_address",
                                            "description"};
    return keys;
}

// Both limits are compared with std::string::size, so they count bytes: a text in a non-Latin
// script reaches them with fewer characters. MAX_TEXT bounds ids and remote entries.
constexpr std::size_t MAX_TEXT = 64;
constexpr std::size_t MAX_DESCRIPTION = 300;

// The five-character cap is enough for 65535 and keeps std::stoll in parse_ports from overflowing.
// An empty text fails, which is how "-80" and "80-" are turned away.
bool all_digits(const std::string& text) {
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "22" or "8000-8080" or 22, as (low, high).
std::optional<std::pair<int, int>> parse_ports(const Json& value) {
    // Port 0 is out of range, so neither a single port nor the start of a range can be 0.
    auto in_range = [](long long n) { return n >= 1 && n <= 65535; };
    if (value.is_number_integer()) {
        const long long n = value.get<long long>();
        if (!in_range(n)) return std::nullopt;
        return std::pair{static_cast<int>(n), static_cast<int>(n)};
    }
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    // Only the first dash splits the text. "8000-8080" gives 8000 and 8080, "22" gives 22 twice,
    // and "1-2-3" leaves "2-3" as the high part, which is not all digits and fails. A reversed
    // range such as "90-80" is refused further down rather than swapped.
    const auto dash = text.find('-');
    const std::string low = text.substr(0, dash);
    const std::string high = dash == std::string::npos ? low : text.substr(dash + 1);
    if (!all_digits(low) || !all_digits(high)) return std::nullopt;
    const long long a = std::stoll(low), b = std::stoll(high);
    if (!in_range(a) || !in_range(b) || a > b) return std::nullopt;
    return std::pair{static_cast<int>(a), static_cast<int>(b)};
}

// Gives equal ranges one spelling: 22, "22", "0022" and "22-22" all become "22", so a document
// that merely writes a port differently does not look like a change to reconcile.
std::string ports_text(std::pair<int, int> range) {
    return range.first == range.second
               ? std::to_string(range.first)
               : std::to_string(range.first) + "-" + std::to_string(range.second);
}

// Every planned rule is built here and so carries the same eight keys, which lets rules from all
// three sources be compared as whole values. A null local means the rule is not tied to an address
// of this device.
Json make_rule(const std::string& id, const char* source, const char* direction, const char* action,
               const char* protocol, Json ports, Json remote, Json local) {
    return Json{{"id", id},
                {"source", source},
                {"direction", direction},
                {"action", action},
                {"protocol", protocol},
                {"ports", std::move(ports)},
                {"remote", std::move(remote)},
                {"local", std::move(local)}};
}

// One pushed rule checked whole. Refusal lines name the rule by its position
// and id so that an operator can find it.
struct Checked {
    // An empty rule with inactive false means refused, and the reasons are then in the caller's
    // refusals list.
    std::optional<Json> rule;  // nullopt: inactive now, or refused
    bool inactive = false;
};

// Keeps checking after the first problem, so one pass reports everything wrong with a rule.
// Absent, ports, remote, the flags and description are optional; direction and action are not.
Checked check_rule(const Json& raw, std::size_t index, bool connected,
                   const std::optional<std::string>& expected, std::vector<std::string>& refusals) {
    Checked out;
    std::string name = "rule " + std::to_string(index + 1);
    if (!raw.is_object()) {
        refusals.push_back(name + ": not a map");
        return out;
    }
    // The list is shared by the whole document, so this rule's own verdict is whether the list has
    // grown since this point.
    const std::size_t before = refusals.size();
    // Captures name by reference: once the id is appended below, later refusals carry it, while a
    // refusal of the id itself shows just the position.
    auto refuse = [&](const std::string& why) { refusals.push_back(name + ": " + why); };

    // A rule without an id gets one from its position: index 2 becomes "rule-3". Inserting a rule
    // earlier in the list therefore renames the unnamed ones after it, and reconcile sees those as
    // different rules.
    std::string id = "rule-" + std::to_string(index + 1);
    if (raw.contains("id")) {
        const Json& value = raw["id"];
        // An id is accepted only if shown_value gives it back unchanged, so the id in the plan is
        // the same text an operator reads in a refusal line.
        if (value.is_string() && !value.get<std::string>().empty() &&
            value.get<std::string>().size() <= MAX_TEXT &&
            text::shown_value(value) == value.get<std::string>())
            id = value.get<std::string>();
        else
            refuse("id '" + text::shown_value(value) + "' is not a short text");
        name += " ('" + text::shown_value(value) + "')";
    }
    for (const auto& [key, value] : raw.items())
        if (!RULE_KEYS().count(key))
            refuse("'" + text::shown_value(key) + "' is not something a rule can say");

    // A null fallback makes the key mandatory. A key present with a JSON null is refused here,
    // whereas null counts as absent for ports, remote, the flags and description. The empty string
    // returned after a refusal is harmless to the checks that follow, since the rule is dropped
    // before it is built.
    auto word = [&](const char* key, std::initializer_list<const char*> allowed,
                    const char* fallback) -> std::string {
        if (!raw.contains(key)) {
            if (fallback) return fallback;
            refuse(std::string(key) + " is missing");
            return {};
        }
        const Json& value = raw[key];
        for (const char* option : allowed)
            if (value.is_string() && value.get<std::string>() == option) return option;
        std::string options;
        for (const char* option : allowed)
            options += (options.empty() ? "" : ", ") + std::string(option);
        refuse(std::string(key) + " '" + text::shown_value(value) + "' is not one of " + options);
        return {};
    };
    const std::string direction = word("direction", {"inbound", "outbound"}, nullptr);
    const std::string action = word("action", {"allow", "deny"}, nullptr);
    const std::string protocol = word("protocol", {"tcp", "udp", "icmp", "any"}, "any");

    Json ports = Json::array();
    if (raw.contains("ports") && !raw["ports"].is_null()) {
        const Json& list = raw["ports"];
        if (!list.is_array()) {
            refuse("ports is not a list");
        } else if (list.size() > MAX_PORTS) {
            refuse("more than " + std::to_string(MAX_PORTS) + " ports");
        } else {
            for (const auto& entry : list) {
                if (const auto range = parse_ports(entry))
                    ports.push_back(ports_text(*range));
                else
                    refuse("port '" + text::shown_value(entry) +
                           "' is not a port or a range of ports");
            }
            // Tests the parsed list, so an explicit empty list is fine with any protocol. Since
            // protocol defaults to "any", a rule that lists ports must name tcp or udp itself.
            if (!ports.empty() && protocol != "tcp" && protocol != "udp")
                refuse("ports need protocol tcp or udp");
        }
    }

    Json remote = Json::array();
    if (raw.contains("remote") && !raw["remote"].is_null()) {
        const Json& list = raw["remote"];
        if (!list.is_array()) {
            refuse("remote is not a list");
        } else if (list.size() > MAX_REMOTES) {
            refuse("more than " + std::to_string(MAX_REMOTES) + " remote networks");
        } else {
            for (const auto& entry : list) {
                const auto cidr = entry.is_string() && entry.get<std::string>().size() <= MAX_TEXT
                                      ? kill_switch::canonical_cidr(entry.get<std::string>())
                                      : std::nullopt;
                if (!cidr)
                    refuse("remote '" + text::shown_value(entry) +
                           "' is not an address or network");
                else if (std::find(remote.begin(), remote.end(), *cidr) == remote.end())
                    remote.push_back(*cidr);
            }
        }
    }

    // Index 0 is the connection condition and index 1 the client-address condition; the code after
    // the refusal check relies on that order.
    bool flags[2] = {false, false};
    const char* flag_keys[2] = {"only_while_connected", "only_from_client_address"};
    for (int i = 0; i < 2; ++i) {
        if (!raw.contains(flag_keys[i]) || raw[flag_keys[i]].is_null()) continue;
        if (raw[flag_keys[i]].is_boolean())
            flags[i] = raw[flag_keys[i]].get<bool>();
        else
            refuse(std::string(flag_keys[i]) + " is not true or false");
    }
    // The description is checked but not copied into the planned rule, so editing it alone gives
    // the same plan and no reload.
    if (raw.contains("description") && !raw["description"].is_null() &&
        (!raw["description"].is_string() ||
         raw["description"].get<std::string>().size() > MAX_DESCRIPTION))
        refuse("description is not a short text");

    // Has to come before the two conditions below. A malformed rule is then refused even while its
    // condition does not hold, so a document cannot pass while disconnected and be refused on
    // connecting.
    if (refusals.size() != before) return out;

    Json local = nullptr;
    // With no usable client address the rule is set aside; planning it with a null local would
    // apply it to traffic from every address. The expected address must be plain, because
    // canonical_address rejects one with a prefix.
    if (flags[1]) {
        const auto address = expected ? kill_switch::canonical_address(*expected) : std::nullopt;
        if (!address) {
            out.inactive = true;
            return out;
        }
        local = *address;
    }
    if (flags[0] && !connected) {
        out.inactive = true;
        return out;
    }
    out.rule = make_rule(id, SOURCE_POLICY, direction == "inbound" ? "inbound" : "outbound",
                         action == "allow" ? "allow" : "deny", protocol.c_str(), std::move(ports),
                         std::move(remote), std::move(local));
    return out;
}

// Entries that do not parse are skipped without a refusal, unlike pushed rules, because they do
// not come from the document being judged.
Json agent_rules(const Allowances& keep) {
    Json rules = Json::array();
    Json hosts = Json::array();
    for (const auto& host : keep.hosts) {
        const auto address = kill_switch::canonical_address(host);
        if (!address) continue;
        // Dereferencing the result is sound because a text that canonical_address produced parses
        // again. A lone IPv4 address becomes a /32 and an IPv6 one a /128.
        const auto cidr = kill_switch::canonical_cidr(*address);
        if (std::find(hosts.begin(), hosts.end(), *cidr) == hosts.end()) hosts.push_back(*cidr);
    }
    // Without this test, an empty host list would yield an allow rule with no destination limit,
    // placed ahead of everything else.
    if (!hosts.empty())
        rules.push_back(make_rule("agent:broker", SOURCE_AGENT, "outbound", "allow", "any",
                                  Json::array(), hosts, nullptr));
    // Peers grouped by port, one rule per port.
    std::map<long long, Json> by_port;
    // The map iterates in ascending port order, so the order of these rules does not depend on
    // which port was listed first. Peers on ports 51820, 443 and 51820 give "agent:peers:443" and
    // then "agent:peers:51820" with two addresses.
    if (keep.peers.is_array()) {
        for (const auto& pair : keep.peers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                !pair[1].is_number_integer())
                continue;
            const auto address = kill_switch::canonical_address(pair[0].get<std::string>());
            const long long port = pair[1].get<long long>();
            if (!address || port < 1 || port > 65535) continue;
            const auto cidr = kill_switch::canonical_cidr(*address);
            Json& list = by_port.try_emplace(port, Json::array()).first->second;
            if (std::find(list.begin(), list.end(), *cidr) == list.end()) list.push_back(*cidr);
        }
    }
    for (auto& [port, list] : by_port)
        rules.push_back(make_rule("agent:peers:" + std::to_string(port), SOURCE_AGENT, "outbound",
                                  "allow", "udp", Json::array({std::to_string(port)}), list,
                                  nullptr));
    return rules;
}

}  // namespace

// Each entry must parse as an address or network: with block_doh set, a single one that does not
// would refuse the entire plan.
const std::vector<std::string>& DOH_RESOLVERS() {
    static const std::vector<std::string> list{
        // Cloudflare
        "1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001",
        // Google
        "8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844",
        // Quad9
        "9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9",
        // OpenDNS
        "208.67.222.222", "208.67.220.220", "2620:119:35::35", "2620:119:53::53",
        // AdGuard
        "94.140.14.14", "94.140.15.15", "2a10:50c0::ad1:ff", "2a10:50c0::ad2:ff",
        // CleanBrowsing, Mullvad
        "185.228.168.9", "185.228.169.9", "194.242.2.2", "2a07:e340::2"};
    return list;
}

Json build_plan(const Json& document, bool block_doh, const std::vector<std::string>& extra_doh,
                bool connected, const std::optional<std::string>& expected_address,
                const Allowances& keep) {
    // These are already the values of a refused plan apart from state, refusals and reason, so the
    // early return below has no rules to clear.
    Json plan{{"state", STATE_COMPUTED},   {"version", nullptr}, {"rules", Json::array()},
              {"refusals", Json::array()}, {"inactive", 0},      {"reason", nullptr}};
    std::vector<std::string> refusals;
    const Json* rules = nullptr;
    if (!document.is_object()) {
        refusals.push_back("the document is not a map");
    } else {
        // An absent or null version stays null and is no error; a negative or non-integer one is
        // refused. An accepted version is stored right away, so a plan refused for other reasons
        // still tells which version it was.
        if (document.contains("version")) {
            const Json& version = document["version"];
            if (version.is_number_integer() && version.get<long long>() >= 0)
                plan["version"] = version;
            else if (!version.is_null())
                refusals.push_back("version '" + text::shown_value(version) +
                                   "' is not a whole number");
        }
        // The key is required, but an empty list is valid and means no pushed rules. On refusal
        // the pointer stays null, which skips the rule loop while the resolvers are still checked
        // and reported.
        if (!document.contains("rules") || !document["rules"].is_array())
            refusals.push_back("rules is not a list");
        else if (document["rules"].size() > MAX_RULES)
            refusals.push_back("more than " + std::to_string(MAX_RULES) + " rules");
        else
            rules = &document["rules"];
    }

    Json pushed = Json::array();
    long long inactive = 0;
    if (rules) {
        for (std::size_t i = 0; i < rules->size(); ++i) {
            const Checked checked =
                check_rule((*rules)[i], i, connected, expected_address, refusals);
            if (checked.rule) pushed.push_back(*checked.rule);
            if (checked.inactive) ++inactive;
        }
    }

    Json doh = Json::array();
    if (block_doh) {
        Json resolvers = Json::array();
        std::vector<std::string> all = DOH_RESOLVERS();
        all.insert(all.end(), extra_doh.begin(), extra_doh.end());
        for (const auto& address : all) {
            const auto cidr = kill_switch::canonical_cidr(address);
            // A bad configured endpoint counts against the plan just as a bad pushed rule does.
            if (!cidr) {
                refusals.push_back("DNS-over-HTTPS endpoint '" + text::shown_value(address) +
                                   "' is not an address or network");
                continue;
            }
            if (std::find(resolvers.begin(), resolvers.end(), *cidr) == resolvers.end())
                resolvers.push_back(*cidr);
        }
        // HTTPS over TCP, and over QUIC on UDP.
        for (const char* protocol : {"tcp", "udp"})
            doh.push_back(make_rule(std::string("doh:") + protocol, SOURCE_DOH, "outbound", "deny",
                                    protocol, Json::array({"443"}), resolvers, nullptr));
    }

    if (!refusals.empty()) {
        plan["state"] = STATE_REFUSED;
        plan["refusals"] = refusals;
        plan["reason"] = REASON_REFUSED;
        return plan;
    }
    Json out = Json::array();
    if (!pushed.empty() || !doh.empty()) {
        for (auto& rule : agent_rules(keep)) out.push_back(std::move(rule));
        for (auto& rule : doh) out.push_back(std::move(rule));
        for (auto& rule : pushed) out.push_back(std::move(rule));
    }
    // Also reached when every pushed rule is inactive, so this reason can stand beside an inactive
    // count above zero.
    if (out.empty()) plan["reason"] = REASON_NOTHING;
    plan["rules"] = std::move(out);
    plan["inactive"] = inactive;
    return plan;
}

Json reconcile(const Json& previous, const Json& plan) {
    const Json before = previous.is_array() ? previous : Json::array();
    Json desired = Json::array();
    // A plan in any state but computed gives an empty desired list, so everything in previous is
    // then reported as removed.
    if (plan.is_object() && plan.value("state", "") == STATE_COMPUTED && plan.contains("rules") &&
        plan["rules"].is_array())
        desired = plan["rules"];
    // Rules are matched as whole values, so one whose ports changed shows up in both lists. Going
    // from [A, B] to [B, A] leaves both empty, which is why changed compares the complete lists
    // instead.
    Json added = Json::array(), removed = Json::array();
    for (const auto& rule : desired)
        if (std::find(before.begin(), before.end(), rule) == before.end()) added.push_back(rule);
    for (const auto& rule : before)
        if (std::find(desired.begin(), desired.end(), rule) == desired.end())
            removed.push_back(rule);
    // A reordering changes which rule decides, so it is a change too.
    return Json{{"desired", desired},
                {"changed", before != desired},
                {"added", added},
                {"removed", removed}};
}

Json backend_rules(const Json& desired) {
    Json out = Json::array();
    if (!desired.is_array()) return out;
    for (const auto& rule : desired) {
        if (!rule.is_object()) continue;
        Json ports = Json::array();
        if (rule.contains("ports") && rule["ports"].is_array()) {
            for (const auto& text : rule["ports"]) {
                // Turns the text back into numbers: "22" becomes [22, 22] and "8000-8080" becomes
                // [8000, 8080].
                const auto range = parse_ports(text);
                // Unparseable ports come only from a rule this module did not
                // write; keep the entry so the backend refuses the whole set.
                ports.push_back(range ? Json::array({range->first, range->second}) : text);
            }
        }
        // Anything other than "allow" becomes a drop, so a missing or unknown action does not open
        // traffic. The id and source are left behind here.
        out.push_back(Json{{"chain", rule.value("direction", "") == "inbound" ? "input" : "output"},
                           {"verdict", rule.value("action", "") == "allow" ? "accept" : "drop"},
                           {"protocol", rule.value("protocol", "any")},
                           {"ports", ports},
                           {"remote", rule.value("remote", Json::array())},
                           {"local", rule.value("local", Json(nullptr))}});
    }
    return out;
}

// Has the same six keys as build_plan's result, so answer reads either one the same way.
Json not_computed(const std::string& reason) {
    return Json{{"state", STATE_NOT_COMPUTED}, {"version", nullptr}, {"rules", Json::array()},
                {"refusals", Json::array()},   {"inactive", 0},      {"reason", reason}};
}

Json answer(const Json& plan, const Json& enforcement) {
    const Json rules = plan.value("rules", Json::array());
    Json counts{{SOURCE_POLICY, 0}, {SOURCE_DOH, 0}, {SOURCE_AGENT, 0}};
    for (const auto& rule : rules) {
        const std::string source = rule.value("source", "");
        // The counter is created with the three known sources; a rule from another source is still
        // listed but not counted.
        if (counts.contains(source)) counts[source] = counts[source].get<long long>() + 1;
    }
    const bool stale = enforcement.is_object() && enforcement.value("stale", false) == true;
    Json reason = plan.value("reason", Json(nullptr));
    // Enforcement's reason replaces the plan's only when it is stale or did not apply; a missing
    // "applied" counts as not applied. Once rules are in force, the plan's own reason is the one
    // shown.
    if (enforcement.is_object() && enforcement.contains("reason") &&
        enforcement["reason"].is_string() && (stale || enforcement.value("applied", false) != true))
        reason = enforcement["reason"];
    return Json{{"state", plan.value("state", STATE_NOT_COMPUTED)},
                {"computed", plan.value("state", "") == STATE_COMPUTED},
                {"stale", stale},
                {"version", plan.value("version", Json(nullptr))},
                {"reason", reason},
                {"rules", rules},
                {"counts", counts},
                {"inactive", plan.value("inactive", 0)},
                {"refusals", plan.value("refusals", Json::array())},
                {"enforcement", enforcement.is_object() ? enforcement : Json(nullptr)}};
}

}  // namespace quillmarsh::host_policy
