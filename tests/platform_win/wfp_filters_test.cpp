// The kill switch and host policy as Windows Filtering Platform filters,
// rendered from the planners' rules: tables of rule sets and the filter
// lines they must give, and of values that refuse the whole set.
#include "platform/windows/wfp_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace win = quillmarsh::os_windows;
using quillmarsh::Json;

namespace wfp_filters_test {

// Feeds JSON rules to the three renderers and reads back a filter set that holds either filters or
// refusals. The accepting tests first assert that there are no refusals, then turn each filter
// into text with describe and look for whole expected lines. The refusing tests start from input
// that would be accepted, break one thing in it, and require that no filter comes back along with
// a message naming the fault. Weights decide which filter wins when several match the same
// traffic, so much of what is checked here is the weight in each line.
std::vector<std::string> lines(const win::WfpFilterSet& set) {
    std::vector<std::string> out;
    for (const auto& filter : set.filters) out.push_back(win::describe(filter));
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& line) {
    return std::find(list.begin(), list.end(), line) != list.end();
}

// A complete rule set that renders without refusals. The tests below copy it and overwrite single
// top-level keys, so it has to stay valid on its own. Blocks and hosts mix IPv4 and IPv6 on
// purpose, since each address must yield filters for its own family only.
Json kill_switch_rules() {
    return Json{{"block", {"10.0.0.0/8", "fd00::/8"}},
                {"interfaces", {"lo"}},
                {"interface_prefixes", {"qmwg"}},
                {"peers", {{{"address", "203.0.113.4"}, {"port", 51820}}}},
                {"hosts", {"198.51.100.10", "2001:db8::10"}},
                {"host_port", 443},
                {"resolvers", {"10.0.0.53"}},
                {"dns_port", 53},
                {"probe_port", 80}};
}

TEST(WfpFilters, KillSwitchPermitsTheWayBackAboveItsBlocks) {
    const auto set = win::render_kill_switch_filters(kill_switch_rules());
    // Checked before the lines because a refused set has no filters, and each expectation below
    // would then fail without saying why.
    ASSERT_TRUE(set.refusals.empty());
    const auto got = lines(set);
    // Each listed line must be present, but further filters in the set do not fail this loop. The
    // weight check after it does run over the full set.
    for (const std::string& expected : std::vector<std::string>{
             "out v4 permit weight=15 loopback",
             "out v6 permit weight=15 loopback",
             "out v4 permit weight=15 interface=qmwg*",
             "out v6 permit weight=15 interface=qmwg*",
             // The peer only for the tunnel program, the probe only for the
             // service: no other program gets through in the clear.
             "out v4 permit weight=15 program=tunnel protocol=17 remote=203.0.113.4 "
             "remote_port=51820",
             "out v4 permit weight=15 protocol=6 remote=198.51.100.10 remote_port=443",
             "out v6 permit weight=15 protocol=6 remote=2001:db8::10 remote_port=443",
             "out v4 permit weight=15 program=service protocol=6 remote_port=80",
             "out v4 permit weight=15 protocol=17 remote=10.0.0.53 remote_port=53",
             "out v4 permit weight=15 protocol=6 remote=10.0.0.53 remote_port=53",
             "out v4 permit weight=15 protocol=17 local_port=68 remote_port=67",
             "out v6 permit weight=15 protocol=17 local_port=546 remote_port=547",
             "out v6 permit weight=15 protocol=58 remote_port=133,135-136",
             "out v4 block weight=1 remote=10.0.0.0/8",
             "in v4 block weight=1 remote=10.0.0.0/8",
             "out v6 block weight=1 remote=fd00::/8",
             "in v6 block weight=1 remote=fd00::/8",
         })
        EXPECT_TRUE(has(got, expected)) << expected;
    // Every permit outweighs every block.
    for (const auto& filter : set.filters)
        EXPECT_EQ(filter.weight, filter.action == win::WfpAction::permit
                                     ? win::KILL_SWITCH_PERMIT_WEIGHT
                                     : win::KILL_SWITCH_BLOCK_WEIGHT);
}

TEST(WfpFilters, KillSwitchVariants) {
    const struct {
        const char* name;
        Json change;
        std::vector<std::string> present, absent;
    } cases[] = {
        {"broker on any port without host_port",
         {{"host_port", nullptr}},
         {"out v4 permit weight=15 remote=198.51.100.10"},
         {"out v4 permit weight=15 protocol=6 remote=198.51.100.10 remote_port=443"}},
        {"no probe port, no probe opening",
         {{"probe_port", nullptr}},
         {},
         {"out v4 permit weight=15 program=service protocol=6 remote_port=80"}},
        {"resolvers on another port",
         {{"dns_port", 5353}},
         {"out v4 permit weight=15 protocol=17 remote=10.0.0.53 remote_port=5353"},
         {}},
        {"host bits of a blocked route are cleared",
         {{"block", {"10.1.2.3/8"}}},
         {"out v4 block weight=1 remote=10.0.0.0/8"},
         {}},
        {"a full tunnel's block",
         {{"block", {"0.0.0.0/0", "::/0"}}},
         {"out v4 block weight=1 remote=0.0.0.0/0", "in v6 block weight=1 remote=::/0"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json rules = kill_switch_rules();
        // The update replaces whole top-level values and does not merge lists, so a new "block"
        // stands in for both base networks. A null is stored as a value and does not delete the
        // key, so the renderer has to treat null as unset.
        rules.update(c.change);
        const auto set = win::render_kill_switch_filters(rules);
        // The call to front() in the message runs only when the assertion fails, that is, when
        // there is a refusal to show. A failure here also ends the test, so the cases after it do
        // not run.
        ASSERT_TRUE(set.refusals.empty()) << set.refusals.front();
        const auto got = lines(set);
        for (const auto& line : c.present) EXPECT_TRUE(has(got, line)) << line;
        for (const auto& line : c.absent) EXPECT_FALSE(has(got, line)) << line;
    }
}

// Each case spoils one value of the accepted rules. Prefix length 33 exceeds the 32 bits of IPv4,
// port 70000 exceeds 65535, and port 0 and the string "80" are refused rather than corrected. An
// empty interface prefix must be refused because it would match the name of every adapter and so
// permit all of them. An empty block list is refused too, since a switch with nothing to block
// would stop nothing.
TEST(WfpFilters, KillSwitchRefusesTheWholeSetForOneBadValue) {
    const struct {
        Json change;
        std::string refusal;
    } cases[] = {
        {{{"block", {"10.0.0.0/33"}}}, "block: '10.0.0.0/33' is not a network"},
        {{{"block", Json::array()}}, "block: nothing to block"},
        {{{"block", "10.0.0.0/8"}}, "block: not a list"},
        {{{"interfaces", {"eth0; rm"}}}, "interfaces: 'eth0; rm' is not an interface name"},
        {{{"interface_prefixes", {""}}}, "interface_prefixes: '' is not an interface name"},
        {{{"peers", {{{"address", "203.0.113.4"}, {"port", 0}}}}}, "is not an address and port"},
        {{{"peers", {{{"address", "10.0.0.0/8"}, {"port", 1}}}}}, "is not an address and port"},
        {{{"hosts", {"broker.example"}}}, "hosts: 'broker.example' is not an address"},
        {{{"host_port", 70000}}, "host_port: '70000'"},
        {{{"probe_port", "80"}}, "probe_port:"},
        {{{"resolvers", {"10.0.0.53/32"}}}, "resolvers: '10.0.0.53/32' is not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change.dump());
        Json rules = kill_switch_rules();
        rules.update(c.change);
        const auto set = win::render_kill_switch_filters(rules);
        EXPECT_TRUE(set.filters.empty());
        // One bad value must give exactly one refusal. The assertion also stops the test before
        // the index below could read an empty vector.
        ASSERT_EQ(set.refusals.size(), 1u);
        EXPECT_NE(set.refusals[0].find(c.refusal), std::string::npos) << set.refusals[0];
    }
    // Rules that are not an object at all give a single refusal, with no key name in front.
    EXPECT_EQ(win::render_kill_switch_filters(Json::array()).refusals,
              std::vector<std::string>{"rules: not a map"});
}

TEST(WfpFilters, TheFullTunnelGuardNeedsEveryValueToBeOne) {
    const auto set = win::render_full_tunnel_guard({"100.64.0.7/32", "fd7a::7/128"},
                                                   {"192.168.1.0/24", "fe80::/10"});
    ASSERT_TRUE(set.refusals.empty());
    const auto got = lines(set);
    for (const std::string& line : std::vector<std::string>{
             "out v4 permit weight=15 local=100.64.0.7", "out v6 permit weight=15 local=fd7a::7",
             "out v6 permit weight=15 program=tunnel", "out v4 permit weight=15 loopback",
             "out v4 block weight=1"})
        EXPECT_TRUE(has(got, line)) << line;
    // Nothing inbound: the guard only keeps what this device opens off the LAN routes.
    for (const auto& filter : set.filters) EXPECT_EQ(filter.direction, win::WfpDirection::outbound);

    // Without a tunnel address there is nothing to permit, so an empty list is refused instead of
    // giving a guard that blocks the tunnel's traffic as well. The empty local list in the second
    // case adds no refusal of its own.
    const struct {
        std::vector<std::string> addresses, local;
        std::string refusal;
    } cases[] = {
        {{}, {}, "tunnel address: none"},
        {{"100.64.0.300/32"}, {}, "tunnel address: '100.64.0.300/32' is not an address"},
        {{"100.64.0.7/32"}, {"192.168.1.0/40"}, "local: '192.168.1.0/40' is not a network"},
    };
    for (const auto& c : cases) {
        const auto refused = win::render_full_tunnel_guard(c.addresses, c.local);
        EXPECT_TRUE(refused.filters.empty());
        // Compares the full list, so both the wording and the number of refusals are fixed here,
        // unlike the substring checks in the other tables.
        EXPECT_EQ(refused.refusals, std::vector<std::string>{c.refusal});
    }
}

// List order becomes weight: the first rule gets HOST_FIRST_RULE_WEIGHT and each later one a
// weight lower by one, so an earlier rule wins where two overlap. A rule without addresses gives a
// filter per family, and "icmp" then turns into protocol 1 for IPv4 and 58 for IPv6. The port pair
// 22 to 22 is written as 22, and 8000 to 8080 as a range.
TEST(WfpFilters, HostPolicyRulesKeepTheirOrderBelowTheAllowances) {
    const Json rules = Json::array({{{"chain", "input"},
                                     {"verdict", "accept"},
                                     {"protocol", "tcp"},
                                     {"ports", {{22, 22}, {8000, 8080}}},
                                     {"remote", {"10.1.0.0/16", "fd00:1::/64"}},
                                     {"local", nullptr}},
                                    {{"chain", "output"},
                                     {"verdict", "drop"},
                                     {"protocol", "any"},
                                     {"ports", Json::array()},
                                     {"remote", {"192.0.2.0/24"}},
                                     {"local", "100.64.0.7"}},
                                    {{"chain", "input"},
                                     {"verdict", "drop"},
                                     {"protocol", "icmp"},
                                     {"ports", Json::array()},
                                     {"remote", Json::array()},
                                     {"local", nullptr}}});
    const auto set = win::render_host_policy_filters(rules);
    ASSERT_TRUE(set.refusals.empty());
    const auto got = lines(set);
    // Derived from the constant, so the expected lines follow if the top weight changes. What the
    // test fixes is the step of one between neighbouring rules.
    const auto top = std::to_string(win::HOST_FIRST_RULE_WEIGHT);
    const auto second = std::to_string(win::HOST_FIRST_RULE_WEIGHT - 1);
    const auto third = std::to_string(win::HOST_FIRST_RULE_WEIGHT - 2);
    for (const std::string& expected : std::vector<std::string>{
             "in v4 permit weight=" + top +
                 " protocol=6 remote=10.1.0.0/16 remote_port=22,8000-8080",
             "in v6 permit weight=" + top +
                 " protocol=6 remote=fd00:1::/64 remote_port=22,8000-8080",
             "out v4 block weight=" + second + " local=100.64.0.7 remote=192.0.2.0/24",
             "in v4 block weight=" + third + " protocol=1",
             "in v6 block weight=" + third + " protocol=58",
             "in v4 permit weight=" + std::to_string(win::HOST_ALLOWANCE_WEIGHT) + " loopback",
             "in v4 permit weight=" + std::to_string(win::HOST_ALLOWANCE_WEIGHT) +
                 " protocol=17 local_port=68 remote_port=67",
             "in v6 permit weight=" + std::to_string(win::HOST_ALLOWANCE_WEIGHT) +
                 " protocol=58 remote_port=134-136",
         })
        EXPECT_TRUE(has(got, expected)) << expected;
    // The second rule names an IPv4 local address: no IPv6 filter for it.
    EXPECT_EQ(std::count_if(got.begin(), got.end(),
                            [&](const std::string& l) {
                                // The trailing space ends the number. Without it a search for
                                // weight=1 would also count weight=15.
                                return l.find("weight=" + second + " ") != std::string::npos;
                            }),
              1);
    // An empty policy still holds the allowances.
    EXPECT_FALSE(win::render_host_policy_filters(Json::array()).filters.empty());
}

// The accepted rule stands first so that the bad one is reported as "rule 2", which shows that
// numbering starts at one and that a good rule is not kept when its neighbour fails. That rule
// leaves out protocol, ports and local, so those keys are optional. Among the refused values, the
// port range 90 to 80 runs backwards, and ports cannot go with icmp.
TEST(WfpFilters, HostPolicyRefusesTheWholeSetForOneBadRule) {
    const Json good = {{"chain", "output"}, {"verdict", "drop"}, {"remote", {"192.0.2.0/24"}}};
    const struct {
        Json rule;
        std::string refusal;
    } cases[] = {
        {{{"chain", "forward"}, {"verdict", "drop"}}, "rule 2: chain 'forward'"},
        {{{"chain", "input"}, {"verdict", "reject"}}, "rule 2: verdict 'reject'"},
        {{{"chain", "input"}, {"verdict", "drop"}, {"protocol", "sctp"}},
         "rule 2: protocol 'sctp'"},
        {{{"chain", "input"}, {"verdict", "drop"}, {"protocol", "icmp"}, {"ports", {{1, 2}}}},
         "rule 2: ports need tcp or udp"},
        {{{"chain", "input"}, {"verdict", "drop"}, {"protocol", "tcp"}, {"ports", {{90, 80}}}},
         "rule 2: ports: '[90,80]'"},
        {{{"chain", "input"}, {"verdict", "drop"}, {"remote", {"10.1.2.3/8"}}},
         "rule 2: remote: '10.1.2.3/8' is not a network"},
        {{{"chain", "input"}, {"verdict", "drop"}, {"local", "10.0.0.0/8"}},
         "rule 2: local: '10.0.0.0/8' is not an address"},
        {"drop everything", "rule 2: not a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.dump());
        const auto set = win::render_host_policy_filters(Json::array({good, c.rule}));
        EXPECT_TRUE(set.filters.empty());
        // Only the first refusal is compared with the table, so this must hold before it is
        // indexed.
        ASSERT_FALSE(set.refusals.empty());
        EXPECT_NE(set.refusals[0].find(c.refusal), std::string::npos) << set.refusals[0];
    }
}

}  // namespace wfp_filters_test
