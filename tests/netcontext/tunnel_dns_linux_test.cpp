// Resolvers for a tunnel on Linux: what may reach a resolver tool, and the
// real path — a wireguard-go tunnel between two namespaces this test makes,
// brought up by the fleet with resolvers installed through openresolv inside
// a private mount namespace whose /etc/resolv.conf is a file of the test's.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "agent_controller.h"
#include "netns_lab.h"
#include "os_specific/linux/tunnel_dns.h"
#include "os_specific/linux/wg_text.h"
#include "os_specific/linux/wireguard_backend.h"
#include "os_specific/wg_keys.h"
#include "support/test_support.h"
#include "tunnel/fleet.h"
#include "tunnel/wg_config.h"
#include "utils/errors.h"

namespace {

using quillmarsh::Json;
using quillmarsh::TunnelError;
using quillmarsh::testing::NetnsLab;
namespace ol = quillmarsh::os_linux;

// The address check is tried in three places: on its own, in the resolv.conf text built from its
// result, and in the install call, which has to refuse a bad server by itself.
TEST(TunnelDns, OnlyAddressesReachAResolver) {
    // The second address goes in with its zero groups written out and comes back in the short
    // form, so the result is the parsed address rendered again and not the caller's text.
    EXPECT_EQ(ol::checked_servers({"10.0.0.53", "fd00:0:0::53"}),
              (std::vector<std::string>{"10.0.0.53", "fd00::53"}));
    EXPECT_EQ(ol::resolvconf_entry({"10.0.0.53", "fd00::53"}),
              "nameserver 10.0.0.53\nnameserver fd00::53\n");
    for (const std::string& bad : std::vector<std::string>{
             "10.0.0.53\nnameserver 203.0.113.66", "10.0.0.53 options rotate", "resolver.example",
             "10.0.0.0/24", "", "fd00::53%eth0", std::string(100, '1')})
        EXPECT_THROW(ol::checked_servers({"10.0.0.1", bad}), TunnelError) << bad;
    EXPECT_THROW(ol::install_tunnel_resolvers("qmwgx", {"10.0.0.53\nsearch evil.example"}),
                 TunnelError);
    EXPECT_NO_THROW(ol::install_tunnel_resolvers("qmwgx", {}));  // nothing to install
}

TEST(TunnelDns, TheConfigurationCarriesResolversAsAddressesOnly) {
    const std::string key = quillmarsh::wg_keys::generate().private_key;
    const Json grant = Json::parse(R"({
        "connectable": true, "assigned_client_ip": "10.99.0.2/32",
        "server_public_key": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
        "target_host": "192.168.241.2", "target_port": 51999,
        "allowed_apps": [{"id": "lab", "host": "10.99.0.0/24"}]})");
    // The middle entry hides a second configuration line behind a line break. render leaves that
    // entry out and keeps its neighbours, whereas checked_servers throws for the whole list.
    const auto rendered = quillmarsh::wg_config::render(
        grant, key, false, Json::array({"10.99.0.53", "bad\nPostUp = reboot", "fd99::53"}),
        Json::object(), "qmwgx");
    const ol::SplitConfig split = ol::split_config(rendered.config);
    EXPECT_EQ(split.dns, (std::vector<std::string>{"10.99.0.53", "fd99::53"}));
    // The whole text is searched, because a line that landed outside DNS would not show up in
    // split.dns.
    EXPECT_EQ(rendered.config.find("PostUp"), std::string::npos);
    // No resolvers, no DNS line: nothing is installed for such a tunnel.
    EXPECT_EQ(quillmarsh::wg_config::render(grant, key, false, nullptr, Json::object(), "qmwgx")
                  .config.find("DNS"),
              std::string::npos);
    // Names are allowed on the DNS line beside addresses, but this one holds a semicolon and is
    // neither, so the whole configuration is refused.
    EXPECT_THROW(ol::split_config("[Interface]\nPrivateKey = " + key +
                                  "\nDNS = 10.0.0.53, corp.example;reboot\n"),
                 TunnelError);

    // The granted apps' names ride the DNS line as the domains routed to the
    // tunnel's resolvers; a wildcard or an address is no such name.
    Json named = grant;
    // Of these three hosts only the first may become a routed domain, and it comes out in lower
    // case: Wiki.Corp.Example turns into wiki.corp.example.
    named["allowed_apps"] = Json::parse(R"([
        {"id": "wiki", "host": "Wiki.Corp.Example", "host_kind": "hostname"},
        {"id": "any", "host": "*.corp.example", "host_kind": "hostname"},
        {"id": "net", "host": "10.99.0.0/24", "host_kind": "ip"}])");
    const auto with_names = quillmarsh::wg_config::render(
        named, key, false, Json::array({"10.99.0.53"}),
        Json{{"Wiki.Corp.Example", Json::array({"10.99.0.8"})}}, "qmwgx");
    const ol::SplitConfig routed = ol::split_config(with_names.config);
    EXPECT_EQ(routed.dns, std::vector<std::string>{"10.99.0.53"});
    EXPECT_EQ(routed.domains, std::vector<std::string>{"wiki.corp.example"});
}

// A search domain from the LAN ("corp.example") is longer than the tunnel's
// catch-all "~.", so systemd-resolved would send work names to the LAN's
// resolver in the clear: the app names are routing domains of the tunnel's
// link too, and they win by length.
TEST(TunnelDns, TheOrganisationsNamesAreRoutedToTheTunnelLink) {
    // Names keep the order of their first appearance and a repeat is dropped: three names give two
    // domains after the catch-all. The leading tilde marks a domain that systemd-resolved uses for
    // routing only, not for completing short names.
    EXPECT_EQ(ol::routing_domain_args(
                  "qmwgx", {"wiki.corp.example", "mail.corp.example", "wiki.corp.example"}),
              (std::vector<std::string>{"domain", "qmwgx", "~.", "~wiki.corp.example",
                                        "~mail.corp.example"}));
    EXPECT_EQ(ol::routing_domain_args("qmwgx", {}),
              (std::vector<std::string>{"domain", "qmwgx", "~."}));
    // The last value has a label of 64 characters, one more than the 63 that DNS allows. "~." is
    // refused as well, so a caller's name cannot pass for the catch-all.
    for (const std::string& bad :
         std::vector<std::string>{"a..b", "a b", "~.", "*.corp.example", "wiki\n.example",
                                  std::string(64, 'a') + ".example"})
        EXPECT_THROW(ol::routing_domain_args("qmwgx", {bad}), TunnelError) << bad;
}

class TunnelResolvers : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from here at once, yet googletest still calls TearDown, which therefore
    // has to cope with a lab that was never made.
    void SetUp() override {
        if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (::access("/sbin/resolvconf", X_OK) != 0 && ::access("/usr/sbin/resolvconf", X_OK) != 0)
            GTEST_SKIP() << "resolvconf (openresolv) is missing";
        // Where systemd-resolved runs, bring-up would change the host's own
        // resolver: this test only runs where openresolv serves.
        if (ol::resolver_manager() != ol::ResolverManager::Resolvconf)
            GTEST_SKIP() << "systemd-resolved serves this host";
        lab = std::make_unique<NetnsLab>();
        dev = lab->add_namespace("d");
        box = lab->add_namespace("x");
        lab->veth(dev, "qmnv" + lab->tag(), box, "qmnw" + lab->tag());
        const std::string ip = "/usr/sbin/ip";
        // A /30 leaves just two host addresses, .1 for the device and .2 for the box. The latter
        // is the target_host in grant().
        lab->run_in(dev, {ip, "addr", "add", "192.168.241.1/30", "dev", "qmnv" + lab->tag()});
        lab->run_in(box, {ip, "addr", "add", "192.168.241.2/30", "dev", "qmnw" + lab->tag()});
        box_if = "qmnbox" + lab->tag();
        box_keys = quillmarsh::wg_keys::generate();
        dev_keys = quillmarsh::wg_keys::generate();
        lab->wireguard_go(box, box_if);
        // wg takes the private key as the name of a file, so the file has to be written before the
        // call below.
        quillmarsh::testing::write_text(dir / "box.key", box_keys.private_key + "\n");
        // The port has to equal target_port in grant(), or the device would send its handshakes to
        // a port where nobody listens.
        lab->run_in(box, {"/usr/bin/wg", "set", box_if, "private-key", (dir / "box.key").string(),
                          "listen-port", "51999"});
        lab->run_in(box, {ip, "addr", "add", "10.99.0.1/24", "dev", box_if});
        lab->run_in(box, {ip, "link", "set", box_if, "up"});
        std::filesystem::create_directories(dir / "resolver");
        // This starting nameserver is a marker: the test later checks that it is gone from
        // resolv.conf while the tunnel's resolver is installed.
        quillmarsh::testing::write_text(dir / "resolver" / "resolv.conf",
                                        "nameserver 192.0.2.53\n");
    }
    // The tunnels have to come down while their namespace still exists, and with the same resolver
    // folder mounted as at bring-up, so this runs before the lab is released. fleet is still null
    // when SetUp skipped.
    void TearDown() override {
        if (fleet) {
            NetnsLab::on_thread_in(
                dev, [&] { fleet->down_all(); }, (dir / "resolver").string());
        }
        lab.reset();
    }

    // A keepalive of one second makes the device send without any traffic of its own, so a
    // handshake is attempted soon after the box learns its key.
    Json grant() const {
        return Json{{"connectable", true},
                    {"assigned_client_ip", "10.99.0.2/32"},
                    {"server_public_key", box_keys.public_key},
                    {"target_host", "192.168.241.2"},
                    {"target_port", 51999},
                    {"persistent_keepalive", 1},
                    {"allowed_apps", Json::array({{{"id", "lab"}, {"host", "10.99.0.0/24"}}})}};
    }

    // Declared first and so destroyed last, after the fleet, whose configuration folder lies
    // inside it.
    quillmarsh::testing::TempDir dir;
    std::unique_ptr<NetnsLab> lab;
    std::string dev, box, box_if;
    quillmarsh::platform_dispatch::WireGuardKeyPair box_keys, dev_keys;
    std::shared_ptr<quillmarsh::tunnel::MultiTunnelManager> fleet;
};

// Follows one answer, _dns_through_tunnel, through four states: false with nothing up, false with
// the resolver installed but no handshake, true once the box accepts the device, and false again
// after teardown.
TEST_F(TunnelResolvers, InstalledAtBringUpCountOnlyOnceTheTunnelCarriesAndGoAtTeardown) {
    ol::WireGuardOptions wg;
    wg.config_dir = dir / "wireguard";
    wg.userspace_only = true;
    // Kept in the fixture so that TearDown can still reach it after a failed assertion. The
    // controller gets the same object and so sees the tunnels that reconcile brings up.
    fleet =
        std::make_shared<quillmarsh::tunnel::MultiTunnelManager>(ol::make_wireguard_backend(wg));
    quillmarsh::service::ControllerOptions options;
    options.config = Json{{"dns_servers", {"10.99.0.53"}}};
    options.tunnel = fleet;
    quillmarsh::service::AgentController controller(std::move(options));
    const std::string resolv = (dir / "resolver").string();

    NetnsLab::on_thread_in(
        dev,
        [&] {
            EXPECT_EQ(controller._dns_through_tunnel(), false);  // nothing up
            const Json result =
                fleet->reconcile(grant(), dev_keys.private_key, false, Json::array({"10.99.0.53"}),
                                 Json::object(), quillmarsh::service::system_clock_now());
            // A failed ASSERT_TRUE leaves only this lambda; the test itself goes on with the steps
            // after it.
            ASSERT_TRUE(fleet->any_up()) << result.dump();
            // Written by openresolv into the file this namespace sees as
            // /etc/resolv.conf, exclusively.
            const std::string written = quillmarsh::testing::read_text("/etc/resolv.conf");
            EXPECT_NE(written.find("nameserver 10.99.0.53"), std::string::npos) << written;
            EXPECT_EQ(written.find("192.0.2.53"), std::string::npos) << written;
            // The appliance does not know the device yet: no handshake.
            EXPECT_EQ(controller._dns_through_tunnel(), false);
        },
        resolv);

    // WireGuard does not answer a handshake from a key it does not know. With this entry the box
    // accepts the device, and only for its assigned address.
    lab->run_in(box, {"/usr/bin/wg", "set", box_if, "peer", dev_keys.public_key, "allowed-ips",
                      "10.99.0.2/32"});
    NetnsLab::on_thread_in(
        dev,
        [&] {
            // The handshake arrives in its own time, so the answer is polled every 250 ms for at
            // most about 20 seconds. Running out of time only ends the loop; the check after it
            // decides.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (controller._dns_through_tunnel() != Json(true) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                controller.refresh_liveness();
            }
            EXPECT_EQ(controller._dns_through_tunnel(), true);

            // Teardown happens in the same namespaces as bring-up, so the file read next is the
            // one openresolv wrote to. TearDown calls down_all once more on the emptied fleet.
            fleet->down_all();
            const std::string after = quillmarsh::testing::read_text("/etc/resolv.conf");
            EXPECT_EQ(after.find("10.99.0.53"), std::string::npos) << after;
            EXPECT_EQ(controller._dns_through_tunnel(), false);
        },
        resolv);
}

}  // namespace
