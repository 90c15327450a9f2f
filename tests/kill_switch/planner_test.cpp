// The kill switch's planner and the nftables text rendered from its rules.
#include <gtest/gtest.h>

#include "platform/linux/nft_ruleset.h"
#include "policy/kill_switch.h"
#include "utils/constants.h"

namespace {

using quillmarsh::Json;
namespace ks = quillmarsh::kill_switch;
namespace nft = quillmarsh::os_linux;

// Checks the path from inputs to a plan, and from the plan's desired rules to nftables text, using
// values and strings only. The inputs built here describe a required switch with a route, a peer,
// a broker and no tunnel up, which plans as engaged. Tests change a few fields of that baseline,
// so a different result comes from the change. The planner drops bad entries and keeps the rest,
// while the renderer refuses the whole ruleset for one bad value. Both behaviours are pinned
// below.
ks::Inputs blocking() {
    ks::Inputs in;
    in.mode = "required";
    in.routes = {"10.20.0.0/24"};
    in.peers = Json::parse(R"([["192.0.2.10", 51820]])");
    in.broker = {"203.0.113.7"};
    in.broker_port = 443;
    in.resolvers = {"10.0.0.53"};
    in.tunnel_prefix = "qmwg";
    in.probe_port = 80;
    return in;
}

TEST(KillSwitchPlanner, StatesFromModeChoiceTunnelAndTheWayBack) {
    struct Row {
        const char* what;
        std::function<void(ks::Inputs&)> change;
        const char* state;
        const char* reason;
        // armed follows mode and choice alone, so standby rows are armed although nothing is
        // blocked. forced goes with the required mode, user_may_disable with user_choice.
        bool armed, forced, user_may_disable;
    };
    const Row rows[] = {
        {"required, tunnel down", [](ks::Inputs&) {}, "engaged", ks::REASON_ENGAGED, true, true,
         false},
        {"forbidden", [](ks::Inputs& in) { in.mode = "forbidden"; }, "off", ks::REASON_FORBIDDEN,
         false, false, false},
        {"unknown mode never blocks", [](ks::Inputs& in) { in.mode = "sometimes"; }, "off",
         ks::REASON_FORBIDDEN, false, false, false},
        {"user choice off", [](ks::Inputs& in) { in.mode = "user_choice"; }, "off",
         ks::REASON_USER_OFF, false, false, true},
        {"user choice on",
         [](ks::Inputs& in) {
             in.mode = "user_choice";
             // The mode alone is not enough: the row above leaves the choice unset and ends up
             // off.
             in.choice = true;
         },
         "engaged", ks::REASON_ENGAGED, true, false, true},
        {"every route carried", [](ks::Inputs& in) { in.carried = {"10.20.0.9/24"}; }, "standby",
         ks::REASON_TUNNEL_UP, true, true, false},
        {"another site's routes carried, not ours",
         [](ks::Inputs& in) {
             in.routes = {"10.20.0.0/24", "10.30.0.0/24"};
             in.carried = {"10.30.0.0/24", "10.40.0.0/24"};
         },
         "engaged", ks::REASON_PARTIAL, true, true, false},
        {"full tunnel carried by the primary site",
         [](ks::Inputs& in) {
             in.full_tunnel = true;
             // A full tunnel needs the default routes carried. The extra site network makes no
             // difference.
             in.carried = {"0.0.0.0/0", "::/0", "10.30.0.0/24"};
         },
         "standby", ks::REASON_TUNNEL_UP, true, true, false},
        {"full tunnel while only other sites are up",
         [](ks::Inputs& in) {
             in.full_tunnel = true;
             // This would be standby without full tunnel, since the only app route is carried.
             // With it, a site network does not stand in for the default routes, and the reason is
             // the plain engaged one, not partial.
             in.carried = {"10.20.0.0/24"};
         },
         "engaged", ks::REASON_ENGAGED, true, true, false},
        {"no peers", [](ks::Inputs& in) { in.peers = Json::array(); }, "standby",
         ks::REASON_NO_WAY_BACK, true, true, false},
        {"only unusable peers",
         [](ks::Inputs& in) { in.peers = Json::parse(R"([["peer.example", 1], ["1.2.3.4", 0]])"); },
         "standby", ks::REASON_NO_WAY_BACK, true, true, false},
        {"no broker", [](ks::Inputs& in) { in.broker = {}; }, "standby", ks::REASON_NO_WAY_BACK,
         true, true, false},
        {"nothing to protect", [](ks::Inputs& in) { in.routes = {}; }, "standby",
         ks::REASON_NOTHING_TO_PROTECT, true, true, false},
        {"full tunnel protects everything without app routes",
         [](ks::Inputs& in) {
             in.routes = {};
             // Takes the place of the missing routes, which on their own give nothing to protect,
             // as in the row above.
             in.full_tunnel = true;
         },
         "engaged", ks::REASON_ENGAGED, true, true, false},
        {"fresh captive portal",
         [](ks::Inputs& in) {
             in.portal = true;
             // Ten seconds is still within the allowance, so blocking waits while the user signs
             // in to the portal.
             in.portal_seconds = 10;
         },
         "standby", ks::REASON_PORTAL, true, true, false},
        {"portal allowance spent",
         [](ks::Inputs& in) {
             in.portal = true;
             // The limit itself already counts as spent: standby holds only while the seconds are
             // below the allowance.
             in.portal_seconds = ks::PORTAL_ALLOWANCE_SECONDS;
         },
         "engaged", ks::REASON_ENGAGED, true, true, false},
        {"platform cannot block", [](ks::Inputs& in) { in.platform_refusal = "cannot here"; },
         quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE, "cannot here", true, true, false},
        {"platform refusal while off stays off",
         [](ks::Inputs& in) {
             in.mode = "forbidden";
             // The mode is settled before the platform's refusal, so the reason stays forbidden.
             // In the row above, where the switch is armed, the refusal text itself becomes the
             // reason.
             in.platform_refusal = "cannot here";
         },
         "off", ks::REASON_FORBIDDEN, false, false, false},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so no change carries over to the next.
        ks::Inputs in = blocking();
        row.change(in);
        const Json plan = ks::plan(in);
        EXPECT_EQ(plan["state"], row.state) << row.what;
        EXPECT_EQ(plan["reason"], row.reason) << row.what;
        EXPECT_EQ(plan["engaged"], std::string(row.state) == "engaged") << row.what;
        // Rules exist in the engaged state alone. Standby, off and unenforceable plans carry null,
        // which leaves nothing to load.
        EXPECT_EQ(plan["desired"].is_null(), std::string(row.state) != "engaged") << row.what;
        EXPECT_EQ(plan["armed"], row.armed) << row.what;
        EXPECT_EQ(plan["forced"], row.forced) << row.what;
        EXPECT_EQ(plan["user_may_disable"], row.user_may_disable) << row.what;
    }
}

TEST(KillSwitchPlanner, DesiredRulesKeepTheWayBackAndDropUncheckedValues) {
    ks::Inputs in = blocking();
    in.routes = {"10.20.0.9/24", "10.20.0.0/24", "fd00::1/64", "not a route", "10.0.0.0/33"};
    // The repeated peer is kept once and 2001:db8::0:1 is shortened to 2001:db8::1. The quoted
    // address, port 70000 (above 65535) and the port given as a string are left out.
    in.peers = Json::parse(
        R"([["192.0.2.10", 51820], ["192.0.2.10", 51820], ["2001:db8::0:1", 51821],
            ["bad\"addr", 1], ["192.0.2.11", 70000], ["192.0.2.12", "51820"]])");
    // Host names are dropped, only literal addresses get through.
    in.broker = {"203.0.113.7", "broker.example"};
    in.resolvers = {"10.0.0.53", "10.0.0.53; drop"};
    const Json desired = ks::plan(in)["desired"];
    EXPECT_EQ(desired["block"], Json::parse(R"(["10.20.0.0/24", "fd00::/64"])"));
    EXPECT_EQ(desired["peers"], Json::parse(R"([{"address": "192.0.2.10", "port": 51820},
                                                {"address": "2001:db8::1", "port": 51821}])"));
    EXPECT_EQ(desired["hosts"], Json::array({"203.0.113.7"}));
    EXPECT_EQ(desired["host_port"], 443);
    EXPECT_EQ(desired["probe_port"], 80);
    EXPECT_EQ(desired["resolvers"], Json::array({"10.0.0.53"}));
    // Loopback is matched by its exact name, tunnels by prefix, so the rules need not know which
    // tunnel interfaces exist.
    EXPECT_EQ(desired["interfaces"], Json::array({"lo"}));
    EXPECT_EQ(desired["interface_prefixes"], Json::array({"qmwg"}));

    // Only what no tunnel carries is blocked.
    in.carried = {"fd00::/64"};
    EXPECT_EQ(ks::plan(in)["desired"]["block"], Json::parse(R"(["10.20.0.0/24"])"));

    in.carried = {};
    in.full_tunnel = true;
    // The two default routes replace the app routes in the block list, one for each address
    // family.
    EXPECT_EQ(ks::plan(in)["desired"]["block"], Json::parse(R"(["0.0.0.0/0", "::/0"])"));
}

TEST(KillSwitchPlanner, ArmingAndDrift) {
    // The choice counts only under user_choice: required arms despite false, forbidden stays off
    // despite true, and an empty mode is treated as off.
    EXPECT_TRUE(ks::arming("required", false).armed);
    EXPECT_FALSE(ks::arming("forbidden", true).armed);
    EXPECT_TRUE(ks::arming("user_choice", true).armed);
    EXPECT_FALSE(ks::arming("", true).armed);

    const Json mark = "abc";
    // The answer has three values. An empty optional means the state is unknown, which must not be
    // reported as either drift or a match.
    EXPECT_EQ(ks::drifted(mark, nullptr), std::nullopt);  // nobody could look
    EXPECT_EQ(ks::drifted(mark, Json{{"available", false}}), std::nullopt);
    EXPECT_EQ(ks::drifted(mark, Json{{"available", true}, {"fingerprint", "abc"}}), false);
    EXPECT_EQ(ks::drifted(mark, Json{{"available", true}, {"fingerprint", nullptr}}), true);
    // Nothing of ours loaded, and nothing recorded: no drift.
    EXPECT_EQ(ks::drifted(nullptr, Json{{"available", true}, {"fingerprint", nullptr}}), false);
}

TEST(NftRuleset, RendersOnlyCheckedValues) {
    // Rendering the planner's own output, not hand-written rules, also shows that the two agree on
    // key names and shapes.
    const Json rules = ks::plan(blocking())["desired"];
    const auto rendered = nft::render_kill_switch("qm_killswitch", rules);
    ASSERT_TRUE(rendered.refusals.empty());
    const std::string& text = rendered.text;
    // The prefix qmwg is rendered with a trailing wildcard. The mark test asks that all bits of
    // the mask are set and ignores the others: 0x51ff0001 passes, an unmarked 0 does not.
    // Resolvers need both UDP and TCP.
    for (const char* line :
         {"table inet qm_killswitch {", "type filter hook output priority filter; policy accept;",
          "oifname \"lo\" accept", "oifname \"qmwg*\" accept",
          "ip daddr 192.0.2.10 udp dport 51820 meta mark and 0x51ff0000 == 0x51ff0000 accept",
          "ip daddr 203.0.113.7 tcp dport 443 accept", "ip daddr 10.0.0.53 udp dport 53 accept",
          "ip daddr 10.0.0.53 tcp dport 53 accept", "ip daddr 10.20.0.0/24 drop",
          "tcp dport 80 meta mark and 0x51ff0000 == 0x51ff0000 accept"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // Every exception comes before the first drop of its chain.
    const auto forward = text.find("chain forward {");
    // Must stop here on failure, as substr throws when given npos as its start.
    ASSERT_NE(forward, std::string::npos) << text;
    const std::string output_chain = text.substr(0, forward);
    const std::string forward_chain = text.substr(forward);
    // nftables takes rules in order and an accept ends the chain, so an exception placed after a
    // matching drop would never be reached. Comparing the last accept with the first drop covers
    // them all at once.
    EXPECT_LT(output_chain.rfind("accept"), output_chain.find("drop"));
    // Forwarded traffic (containers, virtual machines) to a blocked network is
    // dropped too, and leaves only through our tunnels: the peer, broker and
    // resolver exceptions are the device's own.
    EXPECT_NE(forward_chain.find("type filter hook forward priority filter; policy accept;"),
              std::string::npos);
    EXPECT_LT(forward_chain.find("oifname \"qmwg*\" accept"), forward_chain.find("drop"));
    EXPECT_NE(forward_chain.find("ip daddr 10.20.0.0/24 drop"), std::string::npos);
    for (const char* device_only :
         {"203.0.113.7", "192.0.2.10", "10.0.0.53", "\"lo\"", "tcp dport 80"})
        EXPECT_EQ(forward_chain.find(device_only), std::string::npos) << device_only;
    // Adding first makes the delete succeed whether or not the table existed. With no new text
    // after it, the same script serves as removal.
    EXPECT_EQ(nft::replace_table_script("qm_killswitch", ""),
              "add table inet qm_killswitch\ndelete table inet qm_killswitch\n");
}

TEST(NftRuleset, RefusesTheWholeRulesetForAnyBadValue) {
    const Json good = ks::plan(blocking())["desired"];
    struct Row {
        const char* key;
        Json value;
    };
    // Each row spoils one key. The first shows that a good entry does not rescue a bad one beside
    // it. Others cover an empty block list, a string in place of a list, a 21-character interface
    // name (the limit is 15), a prefix with its own wildcard, an address with a mask, and ports
    // just outside 1 to 65535.
    const Row rows[] = {
        {"block", Json::array({"10.0.0.0/8", "10.0.0.0/8 } accept; ip daddr 1.1.1.1"})},
        {"block", Json::array()},
        {"block", "0.0.0.0/0"},
        {"interfaces", Json::array({"eth0\" accept #"})},
        {"interfaces", Json::array({"averyveryverylongname"})},
        {"interface_prefixes", Json::array({"qm*"})},
        {"peers", Json::parse(R"([{"address": "192.0.2.1"}])")},
        {"peers", Json::parse(R"([{"address": "192.0.2.1", "port": 0}])")},
        {"peers", Json::parse(R"([{"address": "192.0.2.1/24", "port": 1}])")},
        {"hosts", Json::array({"203.0.113.7\n"})},
        {"host_port", "443; accept"},
        {"probe_port", 0},
        {"probe_port", "80 accept"},
        {"resolvers", Json::array({7})},
        {"dns_port", 65536},
    };
    for (const auto& row : rows) {
        // Starts from a copy of the good rules, so the replaced key is the only cause for refusal.
        Json rules = good;
        rules[row.key] = row.value;
        const auto rendered = nft::render_kill_switch("qm_killswitch", rules);
        EXPECT_FALSE(rendered.refusals.empty()) << row.key << " " << row.value.dump();
        // No partial text comes back, so there is nothing to load by mistake.
        EXPECT_TRUE(rendered.text.empty()) << row.key;
        // Messages stay on one line even when the refused value holds a line break, as the hosts
        // row does.
        for (const auto& refusal : rendered.refusals)
            EXPECT_EQ(refusal.find('\n'), std::string::npos) << refusal;
    }
    // A table name needs the qm_ prefix and something after it, without spaces or semicolons. The
    // rules are good here, so the name alone causes the refusal.
    for (const char* table : {"killswitch", "qm_", "qm_a b", "qm_x;flush ruleset"})
        EXPECT_FALSE(nft::render_kill_switch(table, good).refusals.empty()) << table;
}

}  // namespace
