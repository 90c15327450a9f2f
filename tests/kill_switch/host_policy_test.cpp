// The host policy's planner, its nftables rendering and the reading of
// `nft -j` listings: pure, so they run anywhere.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/nft_host_policy.h"
#include "platform/linux/nft_listing.h"
#include "policy/host_policy.h"

namespace {

using quillmarsh::Json;
namespace hp = quillmarsh::host_policy;
namespace linux_nft = quillmarsh::os_linux;

// Wraps a bare rule list in a document. The fixed version 3 is what AcceptedDocuments expects to
// find again in the plan.
Json doc(const char* rules) {
    return Json{{"version", 3}, {"rules", Json::parse(rules)}};
}

// The rules a plan took from the document, without the agent's and DoH ones.
Json pushed(const Json& plan) {
    Json out = Json::array();
    // Filters by source and keeps the plan's order, so expected lists can be compared exactly
    // without spelling out the rules the agent adds.
    for (const auto& rule : plan["rules"])
        if (rule["source"] == hp::SOURCE_POLICY) out.push_back(rule);
    return out;
}

// Gives npos when the text is missing; a search that starts from there finds nothing either.
std::size_t at(const std::string& text, const std::string& what) {
    return text.find(what);
}

// Compares whole planned rules, so the defaults are checked too: a rule without an id is named by
// its position, counted from 1, a missing protocol becomes "any", and a description is accepted
// but not carried into the plan.
TEST(HostPolicyPlanner, AcceptedDocuments) {
    const struct {
        const char* name;
        const char* rules;
        bool connected;
        // The device's address inside the tunnel, or nullopt when it isn't known. It ends up in
        // "local" only for a rule that asks for it.
        std::optional<std::string> client;
        const char* expected;  // the pushed rules as planned
        // How many rules were valid but left out because their condition doesn't hold at the
        // moment.
        int inactive;
    } cases[] = {
        {"deny inbound ssh", R"([{"id": "ssh", "direction": "inbound", "action": "deny",
             "protocol": "tcp", "ports": [22]}])",
         false, std::nullopt,
         R"([{"id": "ssh", "source": "policy", "direction": "inbound", "action": "deny",
              "protocol": "tcp", "ports": ["22"], "remote": [], "local": null}])",
         0},
        {"ports and networks written canonically",
         R"([{"direction": "outbound", "action": "allow", "protocol": "udp",
              "ports": ["8000-8080", 53, "443"], "remote": ["10.1.2.3/16", "2001:DB8::1", "10.1.0.0/16"]}])",
         false, std::nullopt,
         R"([{"id": "rule-1", "source": "policy", "direction": "outbound", "action": "allow",
              "protocol": "udp", "ports": ["8000-8080", "53", "443"],
              "remote": ["10.1.0.0/16", "2001:db8::1/128"], "local": null}])",
         0},
        {"protocol defaults to any", R"([{"direction": "outbound", "action": "deny",
             "remote": ["192.0.2.0/24"], "description": "lab"}])",
         false, std::nullopt,
         R"([{"id": "rule-1", "source": "policy", "direction": "outbound", "action": "deny",
              "protocol": "any", "ports": [], "remote": ["192.0.2.0/24"], "local": null}])",
         0},
        {"only while connected, disconnected", R"([{"direction": "inbound", "action": "allow",
             "only_while_connected": true}])",
         false, std::nullopt, "[]", 1},
        {"only while connected, connected", R"([{"direction": "inbound", "action": "allow",
             "only_while_connected": true}])",
         true, std::nullopt,
         R"([{"id": "rule-1", "source": "policy", "direction": "inbound", "action": "allow",
              "protocol": "any", "ports": [], "remote": [], "local": null}])",
         0},
        {"client address known", R"([{"direction": "outbound", "action": "allow",
             "only_from_client_address": true, "protocol": "icmp"}])",
         true, std::string("100.64.0.7"),
         R"([{"id": "rule-1", "source": "policy", "direction": "outbound", "action": "allow",
              "protocol": "icmp", "ports": [], "remote": [], "local": "100.64.0.7"}])",
         0},
        {"client address unknown", R"([{"direction": "outbound", "action": "allow",
             "only_from_client_address": true}])",
         true, std::nullopt, "[]", 1},
    };
    for (const auto& c : cases) {
        // DoH blocking is off and no allowances are passed, so the outcome depends only on the
        // document, the connection state and the client address.
        const Json plan = hp::build_plan(doc(c.rules), false, {}, c.connected, c.client);
        EXPECT_EQ(plan["state"], hp::STATE_COMPUTED) << c.name << plan.dump();
        EXPECT_EQ(plan["version"], 3) << c.name;
        // In the canonical case the number 53 becomes the string "53", and a /16 written with host
        // bits is cut back to its network. That makes it equal to the third entry, so the two
        // collapse into one. The IPv6 address is lowercased and gets /128.
        EXPECT_EQ(pushed(plan), Json::parse(c.expected)) << c.name;
        // Both ways to be inactive are covered: not connected, and connected without a known
        // client address. Either way the plan is still computed and nothing is refused.
        EXPECT_EQ(plan["inactive"], c.inactive) << c.name;
        EXPECT_EQ(plan["refusals"], Json::array()) << c.name;
    }
}

// Half a rule set could open or close more than was meant, so one bad rule discards the whole
// document. Each case puts one bad rule behind a good one and expects an empty plan with a single
// explanation.
TEST(HostPolicyPlanner, AnyRuleItCannotAcceptRefusesTheWholeDocument) {
    // Placed first, so that a planner which stopped at the bad rule but kept the earlier ones
    // would be caught.
    const std::string good =
        R"({"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": [22]})";
    const struct {
        // Pasted into the document as JSON text. Some cases carry nftables syntax inside a port or
        // a network; the planner has to refuse these, because the renderer writes such values into
        // a script.
        const char* rule;
        const char* refusal;  // part of the one refusal line
    } cases[] = {
        {"7", "rule 2: not a map"},
        {R"({"action": "deny"})", "direction is missing"},
        {R"({"direction": "sideways", "action": "deny"})", "direction 'sideways' is not one of"},
        {R"({"direction": "inbound", "action": "reject"})", "action 'reject'"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "gre"})", "protocol 'gre'"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": [0]})",
         "port '0'"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": [65536]})",
         "port '65536'"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": ["80-70"]})",
         "port '80-70'"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": ["22 } drop"]})",
         "port '22 } drop'"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": 22})",
         "ports is not a list"},
        {R"({"direction": "inbound", "action": "deny", "protocol": "icmp", "ports": [7]})",
         "ports need protocol tcp or udp"},
        {R"({"direction": "inbound", "action": "deny", "remote": ["10.0.0.0/33"]})",
         "remote '10.0.0.0/33'"},
        {R"({"direction": "inbound", "action": "deny", "remote": ["10.0.0.0/8; flush ruleset"]})",
         "is not an address or network"},
        {R"({"direction": "inbound", "action": "deny", "remote": "10.0.0.0/8"})",
         "remote is not a list"},
        {R"({"direction": "inbound", "action": "deny", "interface": "eth0"})",
         "'interface' is not something a rule can say"},
        {R"({"direction": "inbound", "action": "deny", "only_while_connected": "yes"})",
         "only_while_connected is not true or false"},
        {R"({"id": "a\u0001b", "direction": "inbound", "action": "deny"})", "id 'a?b'"},
    };
    for (const auto& c : cases) {
        // DoH blocking is on, the device is connected and its address is known, so an empty rule
        // list can only come from the refusal and not from a condition that doesn't hold.
        const Json plan = hp::build_plan(doc(("[" + good + ", " + c.rule + "]").c_str()), true, {},
                                         true, "100.64.0.7");
        EXPECT_EQ(plan["state"], hp::STATE_REFUSED) << c.rule;
        // Not even the good rule, nor DoH blocking, nor the allowances.
        EXPECT_EQ(plan["rules"], Json::array()) << c.rule;
        // The plan carries the general sentence; the detail about the rule is in refusals.
        EXPECT_EQ(plan["reason"], hp::REASON_REFUSED) << c.rule;
        // The good rule adds no line of its own. The ASSERT also protects the index below.
        ASSERT_EQ(plan["refusals"].size(), 1u) << c.rule << plan["refusals"].dump();
        const std::string line = plan["refusals"][0];
        // In the case of the id with a control character, the line shows a question mark in its
        // place, so the refusal can be printed or logged as it is.
        EXPECT_NE(line.find(c.refusal), std::string::npos) << line;
        // rfind() with position 0 is a starts-with test. Rules are counted from 1, so the bad one
        // in second place is "rule 2".
        EXPECT_EQ(line.rfind("rule 2", 0), 0u) << line;
    }

    // The document itself, and the bounds on its size.
    Json many = Json::array();
    // The <= makes one more than the limit: with a limit of 256, i runs from 0 to 256 and adds 257
    // rules.
    for (std::size_t i = 0; i <= hp::MAX_RULES; ++i)
        many.push_back(Json::parse(R"({"direction": "inbound", "action": "deny"})"));
    Json wide = Json::array();
    // Again one too many: 65 networks for a limit of 64. They are all different, so dropping
    // duplicates can't bring the list back within the limit.
    for (std::size_t i = 0; i <= hp::MAX_REMOTES; ++i)
        wide.push_back("192.0.2." + std::to_string(i));
    const struct {
        Json document;
        const char* refusal;
    } documents[] = {
        {Json::array(), "the document is not a map"},
        {Json{{"rules", Json::object()}}, "rules is not a list"},
        {Json{{"version", "three"}, {"rules", Json::array()}}, "version 'three'"},
        {Json{{"rules", many}}, "more than 256 rules"},
        {Json{{"rules", Json::array({Json{
                            {"direction", "outbound"}, {"action", "deny"}, {"remote", wide}}})}},
         "more than 64 remote networks"},
    };
    for (const auto& d : documents) {
        // Everything optional is off here, so the refusal comes from the document alone.
        const Json plan = hp::build_plan(d.document, false, {}, false, std::nullopt);
        EXPECT_EQ(plan["state"], hp::STATE_REFUSED) << d.refusal;
        EXPECT_EQ(plan["rules"], Json::array()) << d.refusal;
        EXPECT_NE(plan["refusals"].dump().find(d.refusal), std::string::npos)
            << plan["refusals"].dump();
    }
}

// Order is what counts here. An accept or drop ends the chain for a packet, so the agent's
// allowances must stand before a pushed rule that denies all outbound traffic, or the device would
// cut itself off from its broker and peers.
TEST(HostPolicyPlanner, DnsOverHttpsAndTheAgentsOwnAllowancesComeFirst) {
    hp::Allowances keep;
    // The entry that isn't an address is left out without a refusal, unlike a bad network in a
    // pushed rule: the plan is still computed. The same goes for the peer "x" below.
    keep.hosts = {"203.0.113.7", "not an address"};
    // Pairs of address and port. The two peers on port 51820 share one rule, whose id ends in that
    // port.
    keep.peers = Json::parse(R"([["198.51.100.4", 51820], ["198.51.100.5", 51820], ["x", 1]])");
    const Json plan =
        hp::build_plan(doc(R"([{"id": "lockdown", "direction": "outbound", "action": "deny"}])"),
                       true, {"192.0.2.53"}, false, std::nullopt, keep);
    ASSERT_EQ(plan["state"], hp::STATE_COMPUTED);
    const Json& rules = plan["rules"];
    std::vector<std::string> order;
    for (const auto& rule : rules) order.push_back(rule["id"]);
    // Agent rules first, then DoH blocking, then the document's rules. A pushed allow therefore
    // can't lift the DoH blocking, and a pushed deny can't undo an allowance.
    EXPECT_EQ(order, (std::vector<std::string>{"agent:broker", "agent:peers:51820", "doh:tcp",
                                               "doh:udp", "lockdown"}));
    // A bare IPv4 address is written as a /32 network.
    EXPECT_EQ(rules[0]["remote"], Json::array({"203.0.113.7/32"}));
    EXPECT_EQ(rules[0]["action"], "allow");
    EXPECT_EQ(rules[1]["remote"], Json::array({"198.51.100.4/32", "198.51.100.5/32"}));
    EXPECT_EQ(rules[1]["protocol"], "udp");
    EXPECT_EQ(rules[1]["ports"], Json::array({"51820"}));
    // The TCP and the UDP rule block the same networks on port 443, since HTTPS also runs over
    // UDP.
    for (int i : {2, 3}) {
        EXPECT_EQ(rules[i]["action"], "deny");
        EXPECT_EQ(rules[i]["ports"], Json::array({"443"}));
        const std::string remote = rules[i]["remote"].dump();
        // Built-in resolvers of both address families, then the extra one passed to build_plan.
        // The prefix length is part of the search text, so a longer address that merely starts the
        // same way doesn't match.
        for (const char* address : {"1.1.1.1/32", "8.8.8.8/32", "2606:4700:4700::1111/128",
                                    "9.9.9.9/32", "192.0.2.53/32"})
            EXPECT_NE(remote.find(address), std::string::npos) << address;
    }
    const Json answer = hp::answer(plan);
    // Counts by source; together they make up the five rules listed above.
    EXPECT_EQ(answer["counts"], Json::parse(R"({"policy": 1, "doh": 2, "agent": 2})"));

    // Rendered, the fixed allowances come before everything pushed, and the
    // planned ones before the lockdown.
    const auto rendered =
        linux_nft::render_host_policy("qm_agent", hp::backend_rules(plan["rules"]));
    ASSERT_EQ(rendered.refusals, std::vector<std::string>{});
    const std::string& text = rendered.text;
    // Searching starts at the output chain, so that a similar line in another chain can't satisfy
    // the checks.
    const auto output = at(text, "chain output");
    // The lockdown rule has no conditions and renders as a bare drop. The DoH rules have matches
    // in front of their verdict, so this search passes over them.
    const auto lockdown = text.find("\t\tdrop\n", output);
    for (const char* allowance :
         {"ct direction reply accept", "oifname \"lo\" accept", "udp sport 68 udp dport 67 accept",
          "nd-neighbor-solicit", "ip daddr 203.0.113.7/32 accept",
          "ip daddr { 198.51.100.4/32, 198.51.100.5/32 } meta l4proto udp th dport 51820 accept"}) {
        const auto where = text.find(allowance, output);
        EXPECT_NE(where, std::string::npos) << allowance << "\n" << text;
        EXPECT_LT(where, lockdown) << allowance;
    }
    // After the lockdown there is nothing but the closing braces of the chain and the table, so it
    // really is the last rule.
    EXPECT_EQ(text.substr(lockdown), "\t\tdrop\n\t}\n}\n");
}

// Both cases show an empty rule list, but an empty document is an answer, while a missing one must
// not be presented as "no restrictions".
TEST(HostPolicyPlanner, NothingToRestrictIsNotTheSameAsNotKnowing) {
    const Json empty = hp::build_plan(doc("[]"), false, {}, true, std::nullopt);
    EXPECT_EQ(empty["state"], hp::STATE_COMPUTED);
    EXPECT_EQ(empty["rules"], Json::array());  // no allowances without anything to allow past
    EXPECT_EQ(empty["reason"], hp::REASON_NOTHING);
    EXPECT_EQ(hp::answer(empty)["computed"], true);

    // The sentence handed to not_computed() comes back unchanged as the reason.
    const Json unknown = hp::answer(hp::not_computed("Nobody said."));
    EXPECT_EQ(unknown["computed"], false);
    EXPECT_EQ(unknown["state"], hp::STATE_NOT_COMPUTED);
    EXPECT_EQ(unknown["reason"], "Nobody said.");
    // Null because answer() was given no enforcement, so it reports nothing about what is loaded.
    EXPECT_EQ(unknown["enforcement"], nullptr);

    // A stale answer says so, and shows why.
    const Json stale =
        hp::answer(empty, Json{{"applied", true}, {"stale", true}, {"reason", "Offline."}});
    EXPECT_EQ(stale["stale"], true);
    // The enforcement's reason takes the place of the plan's own, which was REASON_NOTHING, and
    // its stale flag moves up to the top of the answer.
    EXPECT_EQ(stale["reason"], "Offline.");
}

// reconcile() compares the rules loaded last with those of a new plan and reports whether a reload
// is needed, along with what was added and removed.
TEST(HostPolicyPlanner, ReconcileSeesAdditionsRemovalsAndReordering) {
    const Json a = Json{{"id", "a"}}, b = Json{{"id", "b"}};
    // The smallest plan reconcile() needs: a computed state and its rules.
    auto plan = [](Json rules) {
        return Json{{"state", hp::STATE_COMPUTED}, {"rules", std::move(rules)}};
    };
    const struct {
        const char* name;
        // A null previous means that nothing has been loaded yet, and compares equal to an empty
        // plan.
        Json previous, plan;
        bool changed;
        std::size_t added, removed;
    } cases[] = {
        {"nothing loaded, nothing wanted", nullptr, plan(Json::array()), false, 0, 0},
        {"first load", nullptr, plan(Json::array({a})), true, 1, 0},
        {"same again", Json::array({a, b}), plan(Json::array({a, b})), false, 0, 0},
        {"one more", Json::array({a}), plan(Json::array({a, b})), true, 1, 0},
        {"all gone", Json::array({a, b}), plan(Json::array()), true, 0, 2},
        {"reordered", Json::array({a, b}), plan(Json::array({b, a})), true, 0, 0},
        {"not computed wants nothing", Json::array({a}), hp::not_computed("x"), true, 0, 1},
    };
    for (const auto& c : cases) {
        const Json diff = hp::reconcile(c.previous, c.plan);
        // The flag is checked apart from the counts because of the reordered case: going from a, b
        // to b, a adds and removes nothing, yet the first matching rule decides, so it must count
        // as a change.
        EXPECT_EQ(diff["changed"], c.changed) << c.name;
        EXPECT_EQ(diff["added"].size(), c.added) << c.name;
        // A plan that wasn't computed has no rules to want, so the one loaded rule counts as
        // removed. Keeping rules through a failed refresh is therefore up to the caller, not to
        // this function.
        EXPECT_EQ(diff["removed"].size(), c.removed) << c.name;
    }
}

// Runs planner, backend_rules() and renderer together. Networks of both families give two lines,
// because one packet can't match an ip and an ip6 address at once. A single value is written bare
// and several go into braces.
TEST(HostPolicyRendering, RulesBecomeNftablesLines) {
    const struct {
        const char* name;
        const char* rules;
        // When set, this is the local side of the rule. For inbound traffic that is the
        // destination, so the client address follows daddr and the remote network follows saddr;
        // outbound has the remote under daddr.
        std::optional<std::string> client;
        std::vector<std::string> lines;  // expected, in this order, in the named chain
        // Inbound rules belong in input, outbound ones in output.
        const char* chain;
    } cases[] = {
        {"inbound ssh",
         R"([{"direction": "inbound", "action": "deny", "protocol": "tcp", "ports": [22]}])",
         std::nullopt,
         {"meta l4proto tcp th dport 22 drop"},
         "input"},
        {"both families split",
         R"([{"direction": "outbound", "action": "deny", "protocol": "udp", "ports": [53, "60-70"],
              "remote": ["192.0.2.0/24", "2001:db8::/32", "198.51.100.1"]}])",
         std::nullopt,
         {"ip daddr { 192.0.2.0/24, 198.51.100.1/32 } meta l4proto udp th dport { 53, 60-70 } drop",
          "ip6 daddr 2001:db8::/32 meta l4proto udp th dport { 53, 60-70 } drop"},
         "output"},
        {"client address",
         R"([{"direction": "inbound", "action": "allow", "protocol": "icmp",
              "only_from_client_address": true, "remote": ["10.0.0.0/8", "fd00::/8"]}])",
         std::string("100.64.0.7"),
         {"ip daddr 100.64.0.7 ip saddr 10.0.0.0/8 meta l4proto icmp accept"},
         "input"},
        {"any icmp",
         R"([{"direction": "outbound", "action": "deny", "protocol": "icmp"}])",
         std::nullopt,
         {"meta l4proto { icmp, ipv6-icmp } drop"},
         "output"},
    };
    for (const auto& c : cases) {
        // Connected is true for all cases, so a rule tied to the client address isn't left out as
        // inactive.
        const Json plan = hp::build_plan(doc(c.rules), false, {}, true, c.client);
        const auto rendered =
            linux_nft::render_host_policy("qm_agent", hp::backend_rules(plan["rules"]));
        ASSERT_EQ(rendered.refusals, std::vector<std::string>{}) << c.name;
        const std::string& text = rendered.text;
        // A starts-with test: the script opens with the table under the name that was passed in.
        EXPECT_EQ(text.rfind("table inet qm_agent {\n", 0), 0u) << text;
        std::size_t from = text.find(std::string("chain ") + c.chain);
        // The first closing brace after the chain's heading marks the end of that chain.
        const std::size_t end = text.find("\t}", from);
        for (const auto& line : c.lines) {
            const auto where = text.find("\t\t" + line + "\n", from);
            // One comparison covers two failures: a missing line gives npos, which is larger than
            // end, and a line in a later chain lies beyond it.
            EXPECT_LT(where, end) << c.name << ": " << line << "\n" << text;
            // The next search starts here, so the lines must also appear in the order listed.
            from = where;
        }
        // The v6 network of the client-address case cannot match a v4 client.
        EXPECT_EQ(text.find("fd00::/8"), std::string::npos) << c.name;
    }
}

// The renderer checks its input again instead of relying on the planner, since whatever it lets
// through becomes part of an nftables script. It accepts only the exact forms that backend_rules()
// produces.
TEST(HostPolicyRendering, RefusesAnythingThePlannerWouldNotHaveWritten) {
    // The backend's form of a rule: ports are pairs of first and last, so [22, 22] is port 22
    // alone, and a null local sets no condition on the device's address.
    const Json good = Json::parse(R"({"chain": "input", "verdict": "drop", "protocol": "tcp",
        "ports": [[22, 22]], "remote": ["10.0.0.0/8"], "local": null})");
    const struct {
        // The one field of the good rule that the case replaces. Everything else stays valid, so
        // the refusal can only be about this value.
        const char* key;
        Json value;
    } cases[] = {
        {"chain", "forward"},
        {"verdict", "jump evil"},
        {"protocol", "tcp; flush ruleset"},
        {"ports", Json::parse("[[0, 5]]")},
        {"ports", Json::parse("[[30, 20]]")},
        {"ports", Json::parse(R"(["22"])")},
        {"remote", Json::parse(R"(["10.0.0.1/8"])")},  // host bits: not canonical
        {"remote", Json::parse(R"(["10.0.0.0/8 } drop"])")},
        {"local", "10.0.0.0/8"},
    };
    for (const auto& c : cases) {
        Json bad = good;
        bad[c.key] = c.value;
        // The good rule goes first, to show that it isn't rendered on its own.
        const auto rendered = linux_nft::render_host_policy("qm_agent", Json::array({good, bad}));
        // No text at all comes back, so a caller can't load half a rule set by mistake.
        EXPECT_EQ(rendered.text, "") << c.key << " " << c.value.dump();
        ASSERT_EQ(rendered.refusals.size(), 1u) << c.key << " " << c.value.dump();
        EXPECT_EQ(rendered.refusals[0].rfind("rule 2: ", 0), 0u) << rendered.refusals[0];
    }
    // The rule list is empty and valid here, so the refusal is about the table name.
    EXPECT_FALSE(linux_nft::render_host_policy("filter", Json::array()).refusals.empty());
    // Even an empty object is refused: the rules must be a list.
    EXPECT_FALSE(linux_nft::render_host_policy("qm_agent", Json::object()).refusals.empty());
}

// The fingerprint is how a loaded table is recognised later. It has to stay the same across
// reloads and nft versions and change as soon as a rule does.
TEST(NftListing, FingerprintIgnoresHandlesAndTheBannerOnly) {
    // Builds a small listing in the shape of `nft -j` output. The rule's handle is derived from
    // the table's, so handles 1 and 9 give rule handles 5 and 13, and both differ between
    // listings.
    auto listing = [](int handle, const char* version, const char* verdict) {
        return Json{{"nftables",
                     {{{"metainfo", {{"version", version}, {"json_schema_version", 1}}}},
                      {{"table", {{"family", "inet"}, {"name", "qm_agent"}, {"handle", handle}}}},
                      {{"rule",
                        {{"family", "inet"},
                         {"table", "qm_agent"},
                         {"chain", "input"},
                         {"handle", handle + 4},
                         {"expr", Json::array({Json{{verdict, nullptr}}})}}}}}}}
            .dump();
    };
    const auto first = linux_nft::listing_fingerprint(listing(1, "1.0.6", "drop"));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->size(), 64u);
    // The kernel hands out handles anew when a table is loaded, so counting them would report a
    // change after an identical reload. The version in the banner describes the tool, not the
    // rules.
    EXPECT_EQ(linux_nft::listing_fingerprint(listing(9, "1.0.7", "drop")), first);
    // Only the verdict differs from the first listing, and that must be enough.
    EXPECT_NE(linux_nft::listing_fingerprint(listing(1, "1.0.6", "accept")), first);
    for (const char* garbage : {"", "not json", "[]", R"({"nftables": 3})", R"({"nftables": [1]})",
                                R"({"nftables": [{"metainfo": {}}]})"})
        EXPECT_EQ(linux_nft::listing_fingerprint(garbage), std::nullopt) << garbage;

    const std::string tables =
        R"({"nftables": [{"metainfo": {}}, {"table": {"family": "inet", "name": "qm_agent"}},
            {"table": {"family": "ip", "name": "qm_killswitch"}}]})";
    EXPECT_EQ(linux_nft::lists_table(tables, "inet", "qm_agent"), true);
    // A table of that name is listed, but in family ip. nftables keeps names apart by family, so
    // both have to match.
    EXPECT_EQ(linux_nft::lists_table(tables, "inet", "qm_killswitch"), false);
    // Output that can't be read gives nullopt instead of false, so that "the table is gone" and
    // "nobody knows" stay apart.
    EXPECT_EQ(linux_nft::lists_table("Error: oops", "inet", "qm_agent"), std::nullopt);

    // Keeps the lines that state an error and drops the quoted source line and the caret marks
    // under it. An error is recognised both with a position in front and without one.
    const auto errors = linux_nft::nft_error_lines(
        "/dev/stdin:3:9-9: Error: syntax error\n\tline\n\t^^\nError: Could not process rule\n");
    EXPECT_EQ(errors, (std::vector<std::string>{"/dev/stdin:3:9-9: Error: syntax error",
                                                "Error: Could not process rule"}));
}

}  // namespace
