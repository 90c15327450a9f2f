// The Linux network-context backend against `ip` as the oracle, in network
// namespaces this test makes and removes: what the backend reads over
// rtnetlink must equal what `ip -j route` and `ip -j addr` report in the same
// namespace, for IPv4 and IPv6, with and without a tunnel of ours up.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "netns_lab.h"
#include "platform/linux/netcontext.h"
#include "platform/platform_dispatch.h"
#include "support/test_support.h"

namespace {

using quillmarsh::Json;
using quillmarsh::testing::NetnsLab;
namespace ol = quillmarsh::os_linux;

TEST(ResolvConfSuffix, TakesTheDomainInForceAndOnlyAWellFormedOne) {
    struct Row {
        const char* text;
        std::optional<std::string> suffix;
    };
    const std::vector<Row> rows = {
        {"nameserver 10.0.0.53\nsearch corp.example lab.example\n", "corp.example"},
        {"domain Corp.Example.\n", "corp.example"},
        {"search first.example\nsearch second.example\n", "second.example"},
        {"# search commented.example\n; search also.example\nnameserver 1.1.1.1\n", std::nullopt},
        {"search\tx.example\n", "x.example"},
        {"search bad..example\n", std::nullopt},
        {"search evil$(reboot).example\n", std::nullopt},
        {"search .\n", std::nullopt},
        {"search good.example\nsearch -bad!\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ol::dns_suffix_from_resolv_conf(row.text), row.suffix) << row.text;
    EXPECT_EQ(ol::dns_suffix_from_resolv_conf("search " + std::string(254, 'a') + "\n"),
              std::nullopt);
}

// The subnet `ip` shows for an address: the address with its host bits
// cleared, and its prefix length.
std::string masked(int family, const std::string& local, int prefix) {
    std::array<unsigned char, 16> bytes{};
    EXPECT_EQ(::inet_pton(family, local.c_str(), bytes.data()), 1) << local;
    const int bits = family == AF_INET ? 32 : 128;
    for (int bit = prefix; bit < bits; ++bit)
        bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
    std::array<char, INET6_ADDRSTRLEN> text{};
    ::inet_ntop(family, bytes.data(), text.data(), text.size());
    return std::string(text.data()) + "/" + std::to_string(prefix);
}

bool in_subnet(int family, const std::string& subnet, const std::string& address) {
    const auto slash = subnet.find('/');
    return masked(family, address, std::stoi(subnet.substr(slash + 1))) == subnet;
}

// What `ip` says the backend should report for one family: the lowest-metric
// default route of the main table that is not one of our tunnels, and the
// global address on its device that holds the gateway (else the first).
Json oracle(const NetnsLab& lab, const std::string& ns, int family) {
    const std::string f = family == AF_INET ? "-4" : "-6";
    Json best;
    for (const auto& route : lab.ip_json(ns, {f, "route", "show", "default", "table", "main"})) {
        const std::string dev = route.value("dev", "");
        if (dev.rfind("qmwg", 0) == 0) continue;
        if (best.is_null() || route.value("metric", 0) < best.value("metric", 0)) best = route;
    }
    Json out = Json::object();
    if (best.is_null()) return out;
    const std::string dev = best["dev"];
    const std::string gateway = best.value("gateway", "");
    if (!gateway.empty()) out["gateway_ip"] = gateway;
    out["interface"] = dev;
    std::vector<std::string> subnets;
    for (const auto& link : lab.ip_json(ns, {f, "addr", "show", "dev", dev}))
        for (const auto& info : link.value("addr_info", Json::array()))
            if (info.value("scope", "") == "global")
                subnets.push_back(masked(family, info["local"], info["prefixlen"]));
    for (const auto& subnet : subnets)
        if (!gateway.empty() && in_subnet(family, subnet, gateway)) {
            out["local_subnet"] = subnet;
            return out;
        }
    if (!subnets.empty()) out["local_subnet"] = subnets.front();
    return out;
}

class NetcontextOracle : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
        lab = std::make_unique<NetnsLab>();
        dev = lab->add_namespace("d");
        lan = lab->add_namespace("l");
        dev_if = "qmnv" + lab->tag();
        lab->veth(dev, dev_if, lan, "qmnw" + lab->tag());
        const std::string ip = "/usr/sbin/ip";
        // A second subnet first, so that the gateway decides which one is local.
        for (const char* address : {"192.0.2.5/28", "10.77.0.2/24"})
            lab->run_in(dev, {ip, "addr", "add", address, "dev", dev_if});
        lab->run_in(dev, {ip, "-6", "addr", "add", "fd77::2/64", "dev", dev_if, "nodad"});
        lab->run_in(dev, {ip, "route", "add", "default", "via", "10.77.0.1", "metric", "100"});
        lab->run_in(dev, {ip, "-6", "route", "add", "default", "via", "fd77::1", "metric", "100"});
    }

    Json observe() {
        Json seen;
        NetnsLab::on_thread_in(dev, [&] {
            ol::NetcontextOptions options;
            options.resolver_files = {};
            seen = ol::make_netcontext_backend(options)->observe();
        });
        return seen;
    }

    void expect_matches_ip(const Json& seen) {
        const Json v4 = oracle(*lab, dev, AF_INET), v6 = oracle(*lab, dev, AF_INET6);
        ASSERT_FALSE(v4.empty());
        ASSERT_FALSE(v6.empty());
        EXPECT_EQ(seen["ipv4"], v4) << seen.dump();
        EXPECT_EQ(seen["ipv6"], v6) << seen.dump();
        for (const char* key : {"gateway_ip", "interface", "local_subnet"})
            EXPECT_EQ(seen[key], v4[key]) << key;
    }

    std::unique_ptr<NetnsLab> lab;
    std::string dev, lan, dev_if;
};

TEST_F(NetcontextOracle, EqualsIpWithAndWithoutATunnelOfOursUp) {
    const Json before = observe();
    expect_matches_ip(before);
    EXPECT_EQ(before["gateway_ip"], "10.77.0.1");
    EXPECT_EQ(before["local_subnet"], "10.77.0.0/24");
    EXPECT_EQ(before["ipv6"]["local_subnet"], "fd77::/64");

    // A tunnel of ours with preferred default routes, and one in a table of
    // its own, as a full tunnel makes: the network is still the LAN.
    const std::string wg = "qmwg" + lab->tag();
    const std::string ip = "/usr/sbin/ip";
    lab->wireguard_go(dev, wg);
    lab->run_in(dev, {ip, "addr", "add", "100.64.0.2/32", "dev", wg});
    lab->run_in(dev, {ip, "-6", "addr", "add", "fd7a::2/128", "dev", wg});
    lab->run_in(dev, {ip, "link", "set", wg, "up"});
    lab->run_in(dev, {ip, "route", "add", "default", "dev", wg, "metric", "10"});
    lab->run_in(dev, {ip, "-6", "route", "add", "default", "dev", wg, "metric", "10"});
    lab->run_in(dev, {ip, "route", "add", "default", "dev", wg, "table", "1358954497"});
    const Json during = observe();
    expect_matches_ip(during);
    EXPECT_EQ(during, before);

    // Without an IPv4 default the top-level view is IPv6's.
    lab->run_in(dev, {ip, "route", "del", "default", "via", "10.77.0.1"});
    const Json v6_only = observe();
    EXPECT_FALSE(v6_only.contains("ipv4"));
    EXPECT_EQ(v6_only["gateway_ip"], "fd77::1");
    EXPECT_EQ(v6_only["local_subnet"], "fd77::/64");
}

// A reading is answered again while nothing moved, and read afresh after a
// route or address change, a rewritten resolver file, for a caller in another
// namespace, or once it is older than its bound.
TEST_F(NetcontextOracle, AnswersItsLastReadingUntilSomethingMoves) {
    const quillmarsh::testing::TempDir files;
    const auto resolv = files.path() / "resolv.conf";
    quillmarsh::testing::write_text(resolv, "search one.example\n");
    ol::NetcontextOptions options;
    options.resolver_files = {resolv};
    const auto backend = ol::make_netcontext_backend(options);
    const auto in_dev = [&](const std::function<void()>& body) {
        NetnsLab::on_thread_in(dev, body);
    };
    // Reads until a reading stays unchallenged for half a second: the
    // kernel may still announce the lab's own set-up (IPv6 link-local
    // addresses come up a moment late).
    const auto settled_reading = [&] {
        Json seen;
        bool quiet = false;
        for (int i = 0; i < 100 && !quiet; ++i) {
            in_dev([&] {
                seen = backend->observe();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                quiet = !backend->may_have_changed();
            });
        }
        EXPECT_TRUE(quiet);
        return seen;
    };
    // A change's announcement may take a moment to be queued.
    const auto soon_changed = [&] {
        bool changed = false;
        for (int i = 0; i < 100 && !changed; ++i) {
            in_dev([&] { changed = backend->may_have_changed(); });
            if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return changed;
    };

    // The service's callers share one, or each would read afresh.
    EXPECT_EQ(quillmarsh::platform_dispatch::netcontext_backend(),
              quillmarsh::platform_dispatch::netcontext_backend());
    in_dev([&] { EXPECT_TRUE(backend->may_have_changed()); });  // nothing read yet
    const Json first = settled_reading();
    expect_matches_ip(first);
    EXPECT_EQ(first["dns_suffix"], "one.example");

    const std::string ip = "/usr/sbin/ip";
    lab->run_in(dev, {ip, "route", "del", "default", "via", "10.77.0.1"});
    EXPECT_TRUE(soon_changed());
    EXPECT_FALSE(settled_reading().contains("ipv4"));

    lab->run_in(dev, {ip, "-6", "addr", "del", "fd77::2/64", "dev", dev_if});
    EXPECT_TRUE(soon_changed());
    EXPECT_FALSE(settled_reading()["ipv6"].contains("local_subnet"));

    quillmarsh::testing::write_text(files.path() / "next", "search two.example\n");
    std::filesystem::rename(files.path() / "next", resolv);
    in_dev([&] { EXPECT_TRUE(backend->may_have_changed()); });
    EXPECT_EQ(settled_reading()["dns_suffix"], "two.example");

    // Announcements in this namespace say nothing of another.
    const std::string other = lab->add_namespace("o");
    NetnsLab::on_thread_in(other, [&] {
        EXPECT_TRUE(backend->may_have_changed());
        EXPECT_FALSE(backend->observe().contains("interface"));
    });

    // However quiet, a reading ages out.
    options.max_age = std::chrono::milliseconds(300);
    const auto short_lived = ol::make_netcontext_backend(options);
    in_dev([&] {
        short_lived->observe();
        EXPECT_FALSE(short_lived->may_have_changed());
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_TRUE(short_lived->may_have_changed());
    });
}

TEST_F(NetcontextOracle, ANamespaceWithoutRoutesObservesNothing) {
    const std::string bare = lab->add_namespace("b");
    Json seen;
    NetnsLab::on_thread_in(bare, [&] {
        ol::NetcontextOptions options;
        options.resolver_files = {};
        seen = ol::make_netcontext_backend(options)->observe();
    });
    EXPECT_EQ(seen, Json::object());
}

}  // namespace
