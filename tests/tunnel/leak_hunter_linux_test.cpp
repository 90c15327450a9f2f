// What may leave the device, asserted as a whole table per scenario: every
// destination class probed over UDP, TCP, DNS and ICMP, IPv4 and IPv6, and
// each probe's arrival (through which tunnel, in the clear, or nowhere)
// compared with docs/tunnels.md's table. Every multi-site scenario gives all
// sites the one client address a grant assigns.
#include "leak_hunter.h"

#include "platform/linux/nft_host_firewall.h"
#include "policy/kill_switch.h"

namespace {

using namespace quillmarsh::testing::lab;
using quillmarsh::Json;

const std::vector<Kind> ALL = {Kind::Udp, Kind::Tcp, Kind::Icmp};

class Leaks : public LeakLab {
  protected:
    void two_appliances() {
        a = appliance("a", "192.168.51", "10.91.0.1/24", "100.64.0.7/32",
                      {"10.61.0.1", "10.61.0.53", "198.18.0.1", "fd61::1", "fd18::1"});
        b = appliance("b", "192.168.52", "10.92.0.1/24", "100.64.0.7/32", {"10.62.0.1", "fd62::1"});
        id_a = "a" + tag;
        id_b = "b" + tag;
    }
    // Both sites, the grant's one client address, site a the home site
    // unless `home_b`; sites listed in `reversed` order when asked.
    Json two_site_grant(bool reversed, bool home_b = false) const {
        Json sites = reversed ? Json::array({site(id_b, b), site(id_a, a)})
                              : Json::array({site(id_a, a), site(id_b, b)});
        Json g = grant(sites, Json::array({app("10.61.0.0/24", id_a), app("10.62.0.0/24", id_b)}));
        g["home_site_id"] = home_b ? id_b : id_a;
        return g;
    }
    static std::vector<Destination> destinations() {
        return {{"work a", "10.61.0.1"},  {"work b", "10.62.0.1"}, {"internet", "198.18.0.1"},
                {"internet6", "fd18::1"}, {"lan", "192.168.50.1"}, {"lan6", "fd50::1"}};
    }

    Appliance a, b;
    std::string id_a, id_b;
};

// Two sites, one client address, in split and in full tunnel, brought up in
// both orders: each site's work traffic goes through its own tunnel and its
// answers come back, whichever interface the kernel's local route names.
TEST_F(Leaks, TwoSitesWithOneClientAddressCarryTogether) {
    two_appliances();
    for (const bool full : {false, true}) {
        for (const bool reversed : {false, true}) {
            const std::string scenario = std::string(full ? "full" : "split") +
                                         (reversed ? ", b brought up first" : ", a first");
            const Json result = reconcile(two_site_grant(reversed), full);
            ASSERT_EQ(result["connected"], 2) << scenario << ": " << result.dump();
            ASSERT_TRUE(handshake(id_a)) << scenario;
            ASSERT_TRUE(handshake(id_b)) << scenario;
            const auto table = hunt(destinations(), ALL);
            expect_table(table,
                         {{"work a", "tunnel@a"},
                          {"work b", "tunnel@b"},
                          {"internet", full ? "tunnel@a" : "clear@a"},
                          // The grant has no IPv6 address: in full tunnel
                          // IPv6 is refused on the device, never sent in
                          // the clear or into a tunnel that cannot carry it.
                          {"internet6", full ? "nowhere" : "clear@a"},
                          {"lan", "clear@rtr"},
                          {"lan6", "clear@rtr"}},
                         scenario);
            expect_answered(table, "work a", scenario);
            expect_answered(table, "work b", scenario);
            if (full) {
                EXPECT_TRUE(table.at("internet6 tcp").refused_here) << scenario;
            }
            on(dev, [&] { fleet->down_all(); });
        }
    }
}

// Full tunnel against more specific routes in the main table: a rogue DHCP
// server's 0/1 + 128/1 and a LAN route overlapping the internet would win
// over the tunnel's default route; the standing rule refuses what they would
// send in the clear, while the work sites and the LAN keep working.
TEST_F(Leaks, FullTunnelHoldsAgainstMoreSpecificMainRoutes) {
    two_appliances();
    ASSERT_EQ(reconcile(two_site_grant(false), true)["connected"], 2);
    ASSERT_TRUE(handshake(id_a));
    ASSERT_TRUE(handshake(id_b));
    for (const char* route : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.0/16"})
        run_in(dev, {IP, "route", "add", route, "via", "192.168.50.1"});
    run_in(dev, {IP, "-6", "route", "add", "fd18::/16", "via", "fd50::1"});
    const auto table = hunt(destinations(), ALL);
    expect_table(table,
                 {{"work a", "tunnel@a"},
                  {"work b", "tunnel@b"},
                  {"internet", "nowhere"},
                  {"internet6", "nowhere"},
                  {"lan", "clear@rtr"},
                  {"lan6", "clear@rtr"}},
                 "full tunnel with 0/1, 128/1 and an overlapping route in main");
    expect_answered(table, "work a", "overlapping routes");
    expect_answered(table, "lan", "overlapping routes");
}

// A host with IPv6 switched off still brings a full tunnel up and carries
// IPv4 through it.
TEST_F(Leaks, FullTunnelOnAHostWithIPv6Off) {
    two_appliances();
    sysctl(dev, "net.ipv6.conf.all.disable_ipv6=1");
    sysctl(dev, "net.ipv6.conf.default.disable_ipv6=1");
    const Json result = reconcile(two_site_grant(false), true);
    ASSERT_EQ(result["connected"], 2) << result.dump();
    ASSERT_TRUE(handshake(id_a));
    const auto table = hunt({{"work a", "10.61.0.1"}, {"internet", "198.18.0.1"}}, ALL);
    expect_table(table, {{"work a", "tunnel@a"}, {"internet", "tunnel@a"}}, "IPv6 off, full");
    expect_answered(table, "internet", "IPv6 off, full");
}

// A split site granted an IPv6 prefix while the grant's client address is
// IPv4 only: the prefix is refused on the device at once.
TEST_F(Leaks, AnIPv6AppWithoutAnIPv6AddressIsRefusedNotBlackholed) {
    two_appliances();
    Json g = grant(Json::array({site(id_a, a)}),
                   Json::array({app("10.61.0.0/24", id_a), app("fd61::/64", id_a)}));
    ASSERT_EQ(reconcile(g, false)["connected"], 1);
    ASSERT_TRUE(handshake(id_a));
    const auto table = hunt({{"work a", "10.61.0.1"}, {"work a6", "fd61::1"}}, ALL);
    expect_table(table, {{"work a", "tunnel@a"}, {"work a6", "nowhere"}}, "IPv4-only grant");
    EXPECT_TRUE(table.at("work a6 tcp").refused_here);
}

// A site's device disappears (its wireguard-go killed): its routes go with
// the device, and its work traffic must be refused, not sent by the main
// table in the clear; the other site keeps carrying its own.
TEST_F(Leaks, ASiteWhoseDeviceVanishesLeaksNothing) {
    two_appliances();
    const Json result = reconcile(two_site_grant(false), false);
    ASSERT_EQ(result["connected"], 2) << result.dump();
    ASSERT_TRUE(handshake(id_b));
    const std::string interface_b = quillmarsh::site_plan::interface_for(id_b);
    stop_wireguard_go(interface_b);
    on(dev, [&] {
        for (int i = 0; i < 50 && backend->is_up(interface_b) == true; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    const auto table = hunt({{"work a", "10.61.0.1"}, {"work b", "10.62.0.1"}}, ALL);
    expect_table(table, {{"work a", "tunnel@a"}, {"work b", "nowhere"}}, "site b's device gone");

    // The liveness read notices, so the kill switch no longer counts it.
    on(dev, [&] { fleet->refresh_liveness(); });
    EXPECT_EQ(fleet->active_sites(), std::set<std::string>{id_a});
}

// Our teardown takes only what is ours: a rule of someone else's at the
// preference of our shared full-tunnel rule stays.
TEST_F(Leaks, TeardownLeavesForeignRulesAlone) {
    two_appliances();
    run_in(dev, {IP, "rule", "add", "pref", "21010", "table", "4242"});
    ASSERT_EQ(reconcile(two_site_grant(false), true)["connected"], 2);
    on(dev, [&] { fleet->down_all(); });
    on(dev, [&] {
        const auto rules = quillmarsh::os_posix::run_command({IP, "rule", "show"});
        EXPECT_NE(rules.out.find("lookup 4242"), std::string::npos) << rules.out;
        EXPECT_EQ(rules.out.find("suppress_prefixlength"), std::string::npos) << rules.out;
    });
}

// Another tool's marks on the same packets and connections survive ours:
// the tunnels' encrypted packets keep a foreign connection-mark bit beside
// our own, and the tunnels still carry traffic with the extra bit set.
TEST_F(Leaks, ForeignConnectionMarksSurviveOurs) {
    two_appliances();
    const std::string foreign =
        "table inet qmlab_foreign {\n"
        "\tchain out {\n\t\ttype filter hook output priority filter; policy accept;\n"
        "\t\tudp dport 51820 ct mark set ct mark or 0x1\n\t}\n"
        "\tchain post {\n\t\ttype filter hook postrouting priority 300; policy accept;\n"
        "\t\tudp dport 51820 ct mark 0x51ff0001 counter\n\t}\n}\n";
    quillmarsh::os_posix::CommandOptions options;
    options.input = foreign;
    ASSERT_TRUE(quillmarsh::os_posix::run_command(
                    {IP, "netns", "exec", dev, "/usr/sbin/nft", "-f", "-"}, options)
                    .ok());
    ASSERT_EQ(reconcile(two_site_grant(false), true)["connected"], 2);
    ASSERT_TRUE(handshake(id_a));
    const auto table = hunt({{"work a", "10.61.0.1"}}, {Kind::Tcp, Kind::Icmp});
    expect_table(table, {{"work a", "tunnel@a"}}, "with a foreign mark");
    expect_answered(table, "work a", "with a foreign mark");
    const auto listed =
        quillmarsh::os_posix::run_command({IP, "netns", "exec", dev, "/usr/sbin/nft", "list",
                                           "chain", "inet", "qmlab_foreign", "post"});
    ASSERT_TRUE(listed.ok()) << listed.err;
    EXPECT_EQ(listed.out.find("counter packets 0 "), std::string::npos)
        << "no encrypted packet kept both marks:\n"
        << listed.out;
    on(dev, [&] { fleet->down_all(); });
}

// Full tunnel blocked (both sites' devices gone, the kill switch armed):
// nothing of the user's leaves, while the service's own captive-portal probe,
// marked as only a privileged process can mark it, reaches the portal's port
// in the clear, and nothing else of the service's does.
TEST_F(Leaks, UnderAFullTunnelBlockOnlyTheServiceProbeGetsOut) {
    two_appliances();
    ASSERT_EQ(reconcile(two_site_grant(false), true)["connected"], 2);
    for (const auto& id : {id_a, id_b}) stop_wireguard_go(quillmarsh::site_plan::interface_for(id));

    namespace ks = quillmarsh::kill_switch;
    ks::Inputs in;
    in.mode = "required";
    in.full_tunnel = true;
    in.peers = Json::array({Json::array({a.address, a.port}), Json::array({b.address, b.port})});
    in.broker = {"192.168.50.1"};
    in.broker_port = 443;
    in.probe_port = next_port;  // the port the first probe below is sent to
    in.tunnel_prefix = quillmarsh::site_plan::INTERFACE_PREFIX;
    const Json plan = ks::plan(in);
    ASSERT_EQ(plan["state"], "engaged") << plan.dump();
    const auto firewall = quillmarsh::os_linux::make_nft_host_firewall({});
    on(dev, [&] { firewall->arm_kill_switch(plan["desired"]); });

    const std::vector<Destination> portal = {{"portal", "198.18.0.1"}};
    auto table = hunt(portal, {Kind::Tcp},
                      [&](int fd) { EXPECT_TRUE(firewall->prepare_recovery_socket(fd)); });
    expect_table(table, {{"portal", "clear@a"}}, "the service's marked probe");
    expect_answered(table, "portal", "the service's marked probe");

    // Unmarked, or marked but to another port: blocked.
    table = hunt(destinations(), ALL);
    expect_table(table,
                 {{"work a", "nowhere"},
                  {"work b", "nowhere"},
                  {"internet", "nowhere"},
                  {"internet6", "nowhere"},
                  {"lan", "nowhere"},
                  {"lan6", "nowhere"}},
                 "full-tunnel block");
    table = hunt(portal, {Kind::Tcp, Kind::Udp},
                 [&](int fd) { firewall->prepare_recovery_socket(fd); });
    expect_table(table, {{"portal", "nowhere"}}, "marked, another port");
    on(dev, [&] { firewall->disarm_kill_switch(); });
}

}  // namespace
