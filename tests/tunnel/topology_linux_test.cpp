// Tunnels and the kill switch on real topologies (see tunnel_lab.h): two
// sites, a failed site, routes over the endpoint, strict reverse-path
// filtering, forwarded traffic and a reconnect through a full block.
#include "tunnel_lab.h"

namespace {

using namespace quillmarsh::testing::lab;

class Topology : public TunnelLab {};

// Full tunnel with a second site: the primary site carries everything, the
// second site its own routes, and neither captures the other's handshake.
TEST_F(Topology, TwoSitesFullTunnel) {
    const Appliance a =
        appliance("a", "192.168.51", "10.91.0.1/24", "100.64.0.7/32", {"10.61.0.1", "198.18.0.1"});
    const Appliance b =
        appliance("b", "192.168.52", "10.92.0.1/24", "100.64.0.7/32", {"10.62.0.1"});
    const std::string id_a = "a" + tag, id_b = "b" + tag;
    const Json g = grant(Json::array({site(id_a, a), site(id_b, b)}),
                         Json::array({app("10.61.0.0/24", id_a), app("10.62.0.0/24", id_b)}));
    const Json result = reconcile(g, true);
    ASSERT_EQ(result["connected"], 2) << result.dump();
    EXPECT_TRUE(handshake(id_a));
    EXPECT_TRUE(handshake(id_b));

    const int internet = listener(a.ns, "198.18.0.1", APP_PORT);
    const int site_b = listener(b.ns, "10.62.0.1", APP_PORT);
    ASSERT_GE(internet, 0);
    ASSERT_GE(site_b, 0);
    EXPECT_EQ(arrives(internet, dev, "198.18.0.1", APP_PORT), CLIENT)
        << "a default-route packet leaves through the primary site";
    EXPECT_EQ(arrives(site_b, dev, "10.62.0.1", APP_PORT), CLIENT)
        << "a site route leaves through its own site";
    ::close(internet);
    ::close(site_b);
}

// One site fails to come up (its appliance's name never resolved) while the
// other is up: the failed site's route is blocked, not sent in the clear, and
// the other site carries its own traffic.
TEST_F(Topology, FailedSiteIsBlockedWhileAnotherCarriesItsOwn) {
    const Appliance a =
        appliance("a", "192.168.51", "10.91.0.1/24", "100.64.0.7/32", {"10.61.0.1"});
    const Appliance b =
        appliance("b", "192.168.52", "10.92.0.1/24", "100.64.0.7/32", {"10.62.0.1"});
    const std::string id_a = "a" + tag, id_b = "b" + tag;
    Json g = grant(Json::array({site(id_a, a), site(id_b, b, "b.appliance.invalid")}),
                   Json::array({app("10.61.0.0/24", id_a), app("10.62.0.0/24", id_b)}));
    const Json result = reconcile(g, false);
    ASSERT_EQ(result["connected"], 1) << result.dump();
    EXPECT_EQ(result["sites"][1]["state"], "failed");
    EXPECT_EQ(result["sites"][1]["unresolved"], Json::array({"b.appliance.invalid"}));
    EXPECT_TRUE(handshake(id_a));

    const int site_a = listener(a.ns, "10.61.0.1", APP_PORT);
    const int site_b = listener(b.ns, "10.62.0.1", APP_PORT);
    ASSERT_GE(site_a, 0);
    ASSERT_GE(site_b, 0);
    // Without the switch the failed site's route leaks by the default route.
    EXPECT_EQ(arrives(site_b, dev, "10.62.0.1", APP_PORT), "192.168.50.2");

    g["sites"][1]["target_host"] = b.address;  // the peer exception the service resolved
    const Json plan = settle_kill_switch(g, false, "192.168.50.1");
    ASSERT_EQ(plan["state"], "engaged") << plan.dump();
    EXPECT_EQ(plan["desired"]["block"], Json::array({"10.62.0.0/24"}));
    EXPECT_EQ(arrives(site_b, dev, "10.62.0.1", APP_PORT), std::nullopt);
    EXPECT_EQ(arrives(site_a, dev, "10.61.0.1", APP_PORT), CLIENT);
    ::close(site_a);
    ::close(site_b);
}

// A granted prefix that covers the appliance's own address, the 0/1 + 128/1
// pair, and a client address with a short prefix: the tunnel's own packets
// still leave by the ordinary path, so the handshake happens and traffic
// flows, and nothing of the tunnel lands in the main table.
TEST_F(Topology, RoutesOverTheEndpoint) {
    const Appliance a = appliance("a", "10.1.2", "10.99.0.1/24", "100.64.0.7/32", {});
    struct Row {
        const char* what;
        std::vector<std::string> prefixes;
        std::string client;
    };
    const Row rows[] = {
        {"an app prefix covering the endpoint", {"10.0.0.0/8"}, CLIENT},
        {"the two halves of the address space", {"0.0.0.0/1", "128.0.0.0/1"}, CLIENT},
        {"a client address with a short prefix", {"10.99.0.0/24"}, "100.64.0.7/1"},
    };
    const int inside = listener(a.ns, "10.99.0.1", APP_PORT);
    ASSERT_GE(inside, 0);
    for (const auto& row : rows) {
        const std::string id = "a" + tag;
        Json apps = Json::array();
        for (const auto& prefix : row.prefixes) apps.push_back(app(prefix, id));
        const Json result = reconcile(grant(Json::array({site(id, a)}), apps, row.client), false);
        ASSERT_EQ(result["connected"], 1) << row.what << ": " << result.dump();
        EXPECT_TRUE(handshake(id)) << row.what;
        EXPECT_EQ(arrives(inside, dev, "10.99.0.1", APP_PORT), CLIENT) << row.what;
        on(dev, [&] {
            const auto main = os_posix::run_command({IP, "route", "show", "table", "main"});
            EXPECT_EQ(main.out.find(site_plan::interface_for(id)), std::string::npos)
                << row.what << ":\n"
                << main.out;
        });
        on(dev, [&] { fleet->down_all(); });
    }
    ::close(inside);
}

// Strict reverse-path filtering on the device: the full tunnel still
// handshakes and carries traffic both ways, and a packet spoofed onto the
// tunnel address from the physical side is dropped.
TEST_F(Topology, StrictReversePathFilteringAndSpoofing) {
    sysctl(dev, "net.ipv4.conf.all.rp_filter=1");
    sysctl(dev, "net.ipv4.conf.default.rp_filter=1");
    const Appliance a =
        appliance("a", "192.168.51", "10.91.0.1/24", "100.64.0.7/32", {"10.61.0.1", "198.18.0.1"});
    const std::string id = "a" + tag;
    const Json result =
        reconcile(grant(Json::array({site(id, a)}), Json::array({app("10.61.0.0/24", id)})), true);
    ASSERT_EQ(result["connected"], 1) << result.dump();
    EXPECT_TRUE(handshake(id));

    const int internet = listener(a.ns, "198.18.0.1", APP_PORT);
    const int on_tunnel = listener(dev, CLIENT, APP_PORT);
    ASSERT_GE(internet, 0);
    ASSERT_GE(on_tunnel, 0);
    EXPECT_EQ(arrives(internet, dev, "198.18.0.1", APP_PORT), CLIENT);
    EXPECT_EQ(arrives(on_tunnel, a.ns, CLIENT, APP_PORT), "10.91.0.1")
        << "the appliance reaches the tunnel address through the tunnel";
    run_in(router, {IP, "route", "add", std::string(CLIENT) + "/32", "via", "192.168.50.2"});
    EXPECT_EQ(arrives(on_tunnel, router, CLIENT, APP_PORT), std::nullopt)
        << "a packet to the tunnel address from the physical side is dropped";
    ::close(internet);
    ::close(on_tunnel);
}

// A "container" namespace routed through the device: its traffic to a
// protected route is blocked while the switch is required and the site is
// down, and passes once the site's tunnel carries it.
TEST_F(Topology, ForwardedTrafficFollowsTheKillSwitch) {
    const std::string ctr = make_ns("ctr");
    link(dev, "172.30.0.1/24", ctr, "172.30.0.2/24");
    run_in(ctr, {IP, "route", "add", "default", "via", "172.30.0.1"});
    sysctl(dev, "net.ipv4.ip_forward=1");
    run_in(router, {IP, "route", "add", "172.30.0.0/24", "via", "192.168.50.2"});
    const Appliance a =
        appliance("a", "192.168.51", "10.91.0.1/24", "100.64.0.7/32, 172.30.0.0/24", {"10.61.0.1"});
    const std::string id = "a" + tag;
    const Json g = grant(Json::array({site(id, a)}), Json::array({app("10.61.0.0/24", id)}));
    const int work = listener(a.ns, "10.61.0.1", APP_PORT);
    ASSERT_GE(work, 0);
    EXPECT_EQ(arrives(work, ctr, "10.61.0.1", APP_PORT), "172.30.0.2")
        << "without the switch, forwarded traffic reaches the work network in the clear";

    Json plan = settle_kill_switch(g, false, "192.168.50.1");
    ASSERT_EQ(plan["state"], "engaged") << plan.dump();
    EXPECT_EQ(arrives(work, ctr, "10.61.0.1", APP_PORT), std::nullopt)
        << "forwarded traffic to a protected route is blocked while required";

    ASSERT_EQ(reconcile(g, false)["connected"], 1);
    EXPECT_TRUE(handshake(id));
    plan = settle_kill_switch(g, false, "192.168.50.1");
    EXPECT_EQ(plan["state"], "standby") << plan.dump();
    // Only the tunnel leads there now.
    run_in(router, {IP, "route", "del", "10.61.0.1/32"});
    std::optional<std::string> source;
    for (int i = 0; i < 3 && !source; ++i) source = arrives(work, ctr, "10.61.0.1", APP_PORT);
    EXPECT_EQ(source, "172.30.0.2");
    ::close(work);
}

// Full tunnel, blocking required, the appliance named by a host name only the
// service's resolver knows: the device reconnects through the block, because
// the endpoint is the address the service resolved and that address is the
// switch's peer exception; the WireGuard tool never looks the name up.
TEST_F(Topology, ReconnectsThroughAFullBlockToAnApplianceNamedByHostName) {
    const Appliance a =
        appliance("a", "192.168.51", "10.91.0.1/24", "100.64.0.7/32", {"198.18.0.1"});
    const std::string id = "a" + tag;
    const std::string name = "a" + tag + ".appliance.invalid";
    const Json resolved = {{name, {a.address}}};
    const Json g = grant(Json::array({site(id, a, name)}), Json::array());
    const int internet = listener(a.ns, "198.18.0.1", APP_PORT);
    ASSERT_GE(internet, 0);

    Json plan = settle_kill_switch(g, true, "192.168.50.1", resolved);
    ASSERT_EQ(plan["state"], "engaged") << plan.dump();
    EXPECT_EQ(arrives(internet, dev, "198.18.0.1", APP_PORT), std::nullopt);

    const Json result = reconcile(g, true, resolved);
    ASSERT_EQ(result["connected"], 1) << result.dump();
    EXPECT_TRUE(handshake(id)) << "the handshake passes the block by its peer exception";
    plan = settle_kill_switch(g, true, "192.168.50.1", resolved);
    EXPECT_EQ(plan["state"], "standby") << plan.dump();
    EXPECT_EQ(arrives(internet, dev, "198.18.0.1", APP_PORT), CLIENT);
    ::close(internet);
}

}  // namespace
