// The tunnel's pure decisions: rendering, the reconcile decision, liveness
// grades, the site plan and the leftover classifier.
#include <gtest/gtest.h>

#include "grants.h"
#include "tunnel/grant_state.h"
#include "tunnel/leftover_state.h"
#include "tunnel/liveness.h"
#include "tunnel/reconcile_action.h"
#include "tunnel/site_plan.h"
#include "tunnel/wg_config.h"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::testing;
using reconcile_action::Action;

// Plans the apps against one site and projects that planned site back into a grant, so the tests
// below work on the shape site_grant produces and not on a hand-built one.
Json one_site_grant(Json apps) {
    return site_plan::site_grant(
        grant(Json::array({site("hq", "Head office")}), apps),
        site_plan::plan(grant(Json::array({site("hq")}), apps))["sites"][0]);
}

TEST(WgConfig, RendersInterfaceAndPeer) {
    // One app is an address range, one a name with an answer in resolved, and one a name without
    // an answer.
    Json g = one_site_grant(
        Json::array({app("10.1.2.0/24", "hq"), app("wiki.corp.example", "hq", "hostname"),
                     app("ghost.corp.example", "hq", "hostname")}));
    g["sites"][0]["target_host"] = "hq.vpn.example";
    // The endpoint name has two answers, and the expected text uses the first, 192.0.2.44.
    const Json resolved = {{"wiki.corp.example", {"10.9.0.5"}},
                           {"hq.vpn.example", {"192.0.2.44", "2001:db8::44"}}};
    auto r =
        wg_config::render(g, PRIVATE_KEY, false, Json::array({"10.0.0.53"}), resolved, "qmwgtest");
    EXPECT_EQ(r.interface, "qmwgtest");
    EXPECT_EQ(r.allowed_ips,
              (std::vector<std::string>{"10.1.2.0/24", "10.9.0.5/32", "10.0.0.53/32"}));
    // A name without an answer is reported but does not stop the rendering, because other routes
    // remain.
    EXPECT_EQ(r.unresolved, std::vector<std::string>{"ghost.corp.example"});
    // Comparing the whole text pins the order of lines and the blank line between sections. The
    // DNS line lists the resolver first and then both app names, including the one that did not
    // resolve.
    EXPECT_EQ(r.config, "[Interface]\nPrivateKey = " + PRIVATE_KEY +
                            "\nAddress = 100.64.0.7/32\nDNS = 10.0.0.53, wiki.corp.example, "
                            "ghost.corp.example\n\n[Peer]\nPublicKey = " +
                            SERVER_KEY +
                            "\nEndpoint = 192.0.2.44:51820\n"
                            "AllowedIPs = 10.1.2.0/24, 10.9.0.5/32, 10.0.0.53/32\n"
                            "PersistentKeepalive = 25\n");
}

TEST(WgConfig, FullTunnelSingleSiteGrantAndIpv6Endpoint) {
    // This grant has no sites list, so the peer's fields are read from the top level. It has no
    // apps either, so the routes come from the full tunnel alone.
    Json g = {{"connectable", true},
              {"target_host", "fd00::1"},
              {"target_port", 443},
              {"server_public_key", SERVER_KEY},
              {"assigned_client_ip", "fd7a::7"},
              {"persistent_keepalive", 0},
              {"allowed_apps", Json::array()}};
    auto r = wg_config::render(g, PRIVATE_KEY, true, nullptr, nullptr);
    EXPECT_EQ(r.interface, wg_config::DEFAULT_INTERFACE);
    EXPECT_NE(r.config.find("Endpoint = [fd00::1]:443\n"), std::string::npos);
    // A bare IPv6 client address gets the suffix /128, as an IPv4 one would get /32.
    EXPECT_NE(r.config.find("Address = fd7a::7/128\n"), std::string::npos);
    EXPECT_NE(r.config.find("AllowedIPs = 0.0.0.0/0, ::/0\n"), std::string::npos);
    // A keepalive of 0 leaves the line out instead of writing a zero.
    EXPECT_EQ(r.config.find("PersistentKeepalive"), std::string::npos);
}

TEST(WgConfig, RefusesWhatCannotBeRendered) {
    // The starting point for the rows below, most of which spoil one input and leave the rest as
    // it is.
    const Json good = one_site_grant(Json::array({app("10.1.2.3", "hq")}));
    struct Row {
        const char* name;
        Json grant;
        std::string key;
        std::string interface;
    };
    // Works on a copy, so that one row's change can't leak into the next.
    auto with_site = [&](const char* key, Json value) {
        Json g = good;
        g["sites"][0][key] = std::move(value);
        return g;
    };
    // The key with a newline keeps 43 characters and puts the newline in the 44th place, so it
    // still has the usual length of a base64 WireGuard key and a length check alone would accept
    // it. The long interface name has 16 characters, one more than Linux allows.
    const std::vector<Row> rows = {
        {"bad private key", good, "not-a-key", "qmwg0"},
        {"private key with a newline", good, PRIVATE_KEY.substr(0, 43) + "\n", "qmwg0"},
        {"no peer", Json{{"connectable", true}}, PRIVATE_KEY, "qmwg0"},
        {"peer key missing",
         [&] {
             // The key is removed from the site and from the top level, so that neither place can
             // supply it.
             Json g = good;
             g["sites"][0].erase("server_public_key");
             g.erase("server_public_key");
             return g;
         }(),
         PRIVATE_KEY, "qmwg0"},
        {"host injects a line", with_site("target_host", "x.example\nPublicKey = evil"),
         PRIVATE_KEY, "qmwg0"},
        {"port out of range", with_site("target_port", 70000), PRIVATE_KEY, "qmwg0"},
        {"address missing",
         [&] {
             // The client address is likewise removed from both levels.
             Json g = good;
             g.erase("assigned_client_ip");
             g["sites"][0].erase("assigned_client_ip");
             return g;
         }(),
         PRIVATE_KEY, "qmwg0"},
        {"interface name too long", good, PRIVATE_KEY, "qmwg0123456789ab"},
        {"interface name with a slash", good, PRIVATE_KEY, "../etc"},
    };
    for (const auto& row : rows) {
        try {
            wg_config::render(row.grant, row.key, false, nullptr, nullptr, row.interface);
            // Reached only when render did not throw. ADD_FAILURE records the row and lets the
            // loop go on to the others.
            ADD_FAILURE() << row.name << ": rendered";
        } catch (const wg_config::TunnelConfigError& e) {
            // The message must not quote the private key. Searching for its first 20 characters
            // also catches a message that holds only part of it, such as the shortened key in the
            // newline row.
            EXPECT_EQ(std::string(e.what()).find(PRIVATE_KEY.substr(0, 20)), std::string::npos)
                << row.name;
        }
    }
}

TEST(WgConfig, NothingRoutableCarriesTheUnresolvedNames) {
    const Json g = one_site_grant(Json::array({app("wiki.corp.example", "hq", "hostname")}));
    try {
        // The empty object stands for a lookup that gave no answers. The only app is a name, so no
        // route is left and render throws where the first test merely reported the name.
        wg_config::render(g, PRIVATE_KEY, false, nullptr, Json::object());
        FAIL() << "rendered";
    } catch (const wg_config::TunnelConfigError& e) {
        // ASSERT stops the test here, so the optional is not dereferenced when it is empty.
        ASSERT_TRUE(e.unresolved());
        EXPECT_EQ(*e.unresolved(), std::vector<std::string>{"wiki.corp.example"});
    }
    try {
        wg_config::render(one_site_grant(Json::array()), PRIVATE_KEY, false, nullptr, nullptr);
        FAIL() << "rendered";
    } catch (const wg_config::TunnelConfigError& e) {
        // With no apps there is no name to blame, and the error may say so with an absent list or
        // an empty one.
        EXPECT_TRUE(!e.unresolved() || e.unresolved()->empty());
    }
}

class Decide : public ::testing::Test {
  protected:
    // The only app is a name, so the routes depend on resolved as well as on the grant. That lets
    // the table change either one separately.
    Json base = one_site_grant(Json::array({app("wiki.corp.example", "hq", "hostname")}));
    Json resolved = {{"wiki.corp.example", {"10.9.0.5"}}};
    // Builds the state left by bringing up base at time 1.0. Both fingerprints use the same
    // arguments as the plain rows below: no full tunnel, null resolvers and the answer 10.9.0.5. A
    // row therefore differs from the applied state only in what it changes itself.
    tunnel::TunnelState applied() {
        tunnel::TunnelState s;
        s.mark_up("qmwg0", base, tunnel::fingerprint(base, false, nullptr, resolved),
                  tunnel::interface_fingerprint(base, false, nullptr, resolved), 1.0, true);
        return s;
    }
};

TEST_F(Decide, Table) {
    Json other_peer = base;
    // Only the peer's key differs here, while addresses and routes stay the same, which is the
    // case that can be updated without a restart.
    other_peer["sites"][0]["server_public_key"] = OTHER_SERVER_KEY;
    Json new_app = base;
    new_app["allowed_apps"].push_back(app("10.2.0.0/16"));
    Json refreshed = base;
    refreshed["expires_at"] = "2030-01-01T00:00:00Z";
    Json blocked = base;
    blocked["connectable"] = false;
    blocked["blocked_reason"] = "Your appliance is offline.";
    Json blocked_silent = base;
    // Blocked without a reason, to reach the fallback text checked at the end.
    blocked_silent["connectable"] = false;

    struct Row {
        const char* name;
        tunnel::TunnelState state;
        Json grant;
        bool full;
        Json resolved;
        Action want;
    };
    const std::vector<Row> rows = {
        {"nothing up", {}, base, false, resolved, Action::RESTART},
        {"same grant", applied(), base, false, resolved, Action::KEEP},
        {"refreshed expiry only", applied(), refreshed, false, resolved, Action::KEEP},
        {"another name resolving", applied(), base, false,
         Json{{"wiki.corp.example", {"10.9.0.5"}}, {"other.example", {"10.7.7.7"}}}, Action::KEEP},
        {"peer key changed", applied(), other_peer, false, resolved, Action::UPDATE},
        {"resolution changed", applied(), base, false, Json{{"wiki.corp.example", {"10.9.0.6"}}},
         Action::RESTART},
        {"first resolution", applied(), base, false, Json::object(), Action::RESTART},
        {"app added", applied(), new_app, false, resolved, Action::RESTART},
        {"full tunnel switched", applied(), base, true, resolved, Action::RESTART},
        {"not connectable", applied(), blocked, false, resolved, Action::DROP},
        {"not a grant", applied(), nullptr, false, resolved, Action::DROP},
    };
    for (const auto& row : rows) {
        auto d =
            reconcile_action::decide(row.state, row.grant, row.full, nullptr, 2.0, row.resolved);
        EXPECT_EQ(d.action, row.want) << row.name;
    }
    // The reason given in the grant is passed on word for word.
    EXPECT_EQ(reconcile_action::decide(applied(), blocked, false, nullptr, 2.0, resolved).reason,
              "Your appliance is offline.");
    EXPECT_EQ(
        reconcile_action::decide(applied(), blocked_silent, false, nullptr, 2.0, resolved).reason,
        reconcile_action::DROP_FALLBACK_REASON);
}

TEST(Liveness, ObserveGradeAndWorst) {
    const double now = 10'000.0;
    // Builds a backend reading with one peer for each handshake time.
    auto detail = [](Json handshakes) {
        Json peers = Json::array();
        for (auto& h : handshakes) peers.push_back({{"latest_handshake", h}});
        return Json{{"peers", peers}};
    };
    // A reading that failed stays null. That differs from a reading without a handshake, which is
    // an object whose handshake_at is null.
    EXPECT_TRUE(liveness::observe(nullptr, now).is_null());
    // A handshake time of 0 means the peer never completed one, so the result is the 9,900 of the
    // other peer.
    EXPECT_EQ(liveness::observe(detail({0, 9'900}), now)["handshake_at"], 9'900);
    EXPECT_TRUE(liveness::observe(detail({0}), now)["handshake_at"].is_null());
    EXPECT_TRUE(liveness::observe(Json{{"peers", Json::array()}}, now)["handshake_at"].is_null());

    // This handshake is 100 seconds old and still counts as carrying, while the next one, at 181
    // seconds, is stale.
    EXPECT_EQ(liveness::grade(liveness::observe(detail({9'900}), now), now), "carrying");
    EXPECT_EQ(liveness::grade(liveness::observe(detail({now - 181}), now), now), "stale");
    EXPECT_EQ(liveness::grade(liveness::observe(detail({0}), now), now), "never");
    EXPECT_TRUE(liveness::grade(nullptr, now).is_null());

    struct Row {
        std::vector<Json> grades;
        Json want;
    };
    // The rows fix the ranking: never outranks stale, stale outranks an unknown reading, and
    // unknown outranks carrying. No grades at all gives null.
    const std::vector<Row> rows = {
        {{}, nullptr},
        {{"carrying", "carrying"}, "carrying"},
        {{"carrying", nullptr}, nullptr},  // a failed reading never rolls up as carrying
        {{nullptr, "stale"}, "stale"},
        {{"stale", "never", "carrying"}, "never"},
    };
    for (const auto& row : rows) EXPECT_EQ(liveness::worst(row.grades), row.want);
}

TEST(SitePlan, PrimaryFirstAppsBySiteAndOrphans) {
    Json g = grant(
        Json::array({site("branch", "Branch"), site("hq", "Head office"), site("lab", "Lab")}),
        Json::array({app("10.0.0.1", "hq"), app("10.0.0.2"), app("10.0.0.3", "branch"),
                     app("10.0.0.4", "gone")}));
    // Makes hq the primary, so it moves from second place to first. The other two keep their
    // order, branch before lab.
    g["home_site_id"] = "hq";
    g["sites"][2]["connectable"] = false;
    const Json p = site_plan::plan(g);
    ASSERT_EQ(p["sites"].size(), 3u);
    EXPECT_EQ(p["sites"][0]["site_id"], "hq");
    EXPECT_EQ(p["sites"][0]["is_primary"], true);
    EXPECT_EQ(p["sites"][0]["apps"].size(), 2u);  // its own and the unplaced one
    EXPECT_EQ(p["sites"][1]["site_id"], "branch");
    EXPECT_EQ(p["sites"][1]["apps"].size(), 1u);
    EXPECT_EQ(p["sites"][2]["site_id"], "lab");
    // A site that can't be connected stays in the plan, and gets the fallback reason because the
    // grant gives none.
    EXPECT_EQ(p["sites"][2]["connectable"], false);
    EXPECT_EQ(p["sites"][2]["blocked_reason"], site_plan::SITE_UNAVAILABLE_FALLBACK);
    // An app that names a site absent from the grant is orphaned. Only an app that names no site
    // falls to the primary.
    ASSERT_EQ(p["orphaned"].size(), 1u);
    EXPECT_EQ(p["orphaned"][0]["host"], "10.0.0.4");

    for (const auto& entry : p["sites"]) {
        const std::string name = entry["interface"];
        // With a start position of 0, rfind can match only at the very beginning, so this checks
        // the prefix.
        EXPECT_EQ(name.rfind(site_plan::INTERFACE_PREFIX, 0), 0u);
        EXPECT_TRUE(wg_config::is_interface_name(name)) << name;
        // The name can be worked out again from the site id alone, so separate passes agree on
        // which interface belongs to which site.
        EXPECT_EQ(name, site_plan::interface_for(entry["site_id"]));
    }
    EXPECT_NE(p["sites"][0]["interface"], p["sites"][1]["interface"]);

    // Projecting the branch entry keeps that site and its single app, and drops the other sites
    // with theirs.
    const Json projected = site_plan::site_grant(g, p["sites"][1]);
    ASSERT_EQ(projected["sites"].size(), 1u);
    EXPECT_EQ(projected["sites"][0]["site_id"], "branch");
    EXPECT_EQ(projected["sites"][0]["assigned_client_ip"], "100.64.0.7/32");
    EXPECT_EQ(projected["allowed_apps"].size(), 1u);
}

TEST(SitePlan, GrantWithoutSitesIsOneSiteWithEveryApp) {
    Json g = {{"connectable", true},
              {"target_host", "vpn.example"},
              {"target_port", 51820},
              {"server_public_key", SERVER_KEY},
              {"assigned_client_ip", "100.64.0.9"},
              {"allowed_apps", Json::array({app("10.0.0.1", "anything"), app("10.0.0.2")})}};
    // Without a sites list, the top-level endpoint becomes one site that takes both apps. Even the
    // app naming a site called anything is kept and not orphaned.
    const Json p = site_plan::plan(g);
    ASSERT_EQ(p["sites"].size(), 1u);
    EXPECT_EQ(p["sites"][0]["site_id"], site_plan::SINGLE_SITE_ID);
    EXPECT_EQ(p["sites"][0]["apps"].size(), 2u);
    EXPECT_TRUE(p["orphaned"].empty());
    // The endpoint is the address the service resolved, never a name left to
    // the WireGuard tool; without an answer there is no configuration.
    const Json resolved = {{"vpn.example", {"2001:db8::9"}}};
    auto r = wg_config::render(site_plan::site_grant(g, p["sites"][0]), PRIVATE_KEY, false, nullptr,
                               resolved, p["sites"][0]["interface"]);
    EXPECT_NE(r.config.find("Endpoint = [2001:db8::9]:51820"), std::string::npos);
    try {
        // An empty list of answers counts as unresolved. Both apps have plain addresses and could
        // be routed, so it is the endpoint's name alone that stops the rendering.
        wg_config::render(site_plan::site_grant(g, p["sites"][0]), PRIVATE_KEY, false, nullptr,
                          Json{{"vpn.example", Json::array()}}, p["sites"][0]["interface"]);
        ADD_FAILURE() << "rendered an endpoint that never resolved";
    } catch (const wg_config::TunnelConfigError& e) {
        ASSERT_TRUE(e.unresolved());
        EXPECT_EQ(*e.unresolved(), std::vector<std::string>{"vpn.example"});
    }

    // Neither a null grant nor one without an endpoint yields a site to connect to.
    EXPECT_TRUE(site_plan::plan(nullptr)["sites"].empty());
    EXPECT_TRUE(site_plan::plan(Json{{"connectable", true}})["sites"].empty());
}

TEST(LeftoverState, ClassifiesByConfigurationBeside) {
    platform_dispatch::ManagedInterfaces found;
    // The list holds a duplicate, a name without our prefix and a name with a slash. The duplicate
    // is reported once, and the other two appear in neither result list.
    found.names = {"qmwg1234abcd", "qmwgdeadbeef", "eth0", "qmwg1234abcd", "qmwg/evil"};
    found.managed = {"qmwg1234abcd"};
    found.complete = true;
    const Json c = leftover_state::classify(leftover_state::reading(found));
    EXPECT_EQ(c["looked"], true);
    EXPECT_EQ(c["complete"], true);
    EXPECT_EQ(c["ours"], Json::parse(R"([{"interface":"qmwg1234abcd","managed":true}])"));
    EXPECT_EQ(c["unattributed"], Json::parse(R"([{"interface":"qmwgdeadbeef","managed":false}])"));

    // When the lookup did not happen, complete is null and looked is false, so the empty list
    // can't be mistaken for a host without leftovers. The detail must then say something.
    for (const auto& reading : {leftover_state::reading(std::nullopt),
                                leftover_state::unavailable("the enumeration raised")}) {
        const Json none = leftover_state::classify(reading);
        EXPECT_EQ(none["looked"], false);
        EXPECT_TRUE(none["complete"].is_null());
        EXPECT_TRUE(none["ours"].empty());
        EXPECT_FALSE(none["detail"].is_null());
    }
}

}  // namespace
