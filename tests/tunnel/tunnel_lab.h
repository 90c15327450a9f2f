// A network-namespace lab for tunnel and kill-switch tests: namespaces the
// test creates and always removes, a router, wireguard-go appliances, the
// real fleet, backend and nftables kill switch on the device, and datagrams
// that arrive or do not.
//
// Every namespace is reached through a router by default, as on a real
// network: the router also carries the work networks in the clear, so a
// packet that leaks past the tunnel arrives with the device's LAN address as
// its source, and one that went through a tunnel arrives from the tunnel
// address.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include "grants.h"
#include "platform/linux/nft_host_firewall.h"
#include "platform/linux/wireguard_backend.h"
#include "platform/posix/command_runner.h"
#include "identity/wg_keys.h"
#include "policy/kill_switch.h"
#include "support/test_support.h"
#include "tunnel/fleet.h"
#include "tunnel/site_plan.h"
#include "tunnel/split_include.h"

namespace quillmarsh::testing::lab {

using namespace quillmarsh;
namespace fs = std::filesystem;
namespace ks = quillmarsh::kill_switch;

// Builds a small routed network out of Linux namespaces and runs the real tunnel fleet and
// firewall inside the device's one. SetUp makes the device and the router; a test then adds
// appliances, builds a grant from them, and calls reconcile() or settle_kill_switch(). Work that
// must happen in a namespace goes through on(), which enters it on a short-lived thread, or
// through run_in(), which starts a command there. listener() and arrives() then show the path a
// datagram took by its source address. Names are built from the shared tag and link counter, and
// TearDown removes what was recorded along the way.
constexpr const char* IP = "/usr/sbin/ip";
// grant() assigns this address to the device by default, so arrives() returning it means the
// datagram went through a tunnel.
constexpr const char* CLIENT = "100.64.0.7";
constexpr const char* CLIENT6 = "fd99::7";
// The device's own addresses on its LAN.
constexpr const char* LAN = "192.168.50.2";
constexpr const char* LAN6 = "fd50::2";
constexpr int APP_PORT = 7007;

// What a test needs to know of a running appliance. The address carries no prefix length, because
// it serves both as a site's target host and as a next hop.
struct Appliance {
    std::string ns, interface, public_key, address;
    int port = 0;
};

class TunnelLab : public ::testing::Test {
  protected:
    // A skip or fatal failure here keeps the test body from running, but TearDown still runs, so
    // it has to cope with a null fleet and empty lists.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        for (const char* tool :
             {IP, "/usr/bin/wg", "/usr/bin/wireguard-go", "/usr/sbin/nft", "/usr/sbin/sysctl"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool
                             << " is missing (iproute2, wireguard-tools, wireguard-go, nftables)";
        // At most five digits, so that interface names stay within Linux's limit of 15 characters:
        // process 1234567 gives 34567, and the first link end becomes qv0a34567.
        tag = std::to_string(::getpid() % 100000);
        dev = make_ns("dev");
        router = make_ns("rtr");
        sysctl(router, "net.ipv4.ip_forward=1");
        sysctl(router, "net.ipv6.conf.all.forwarding=1");
        // This has to be the first link made: the IPv6 commands below spell out qv0a and qv0b, the
        // names that link() gives when the counter is 0.
        link(dev, "192.168.50.2/24", router, "192.168.50.1/24");
        run_in(dev, {IP, "route", "add", "default", "via", "192.168.50.1"});
        run_in(dev,
               {IP, "-6", "addr", "add", std::string(LAN6) + "/64", "dev", "qv0a" + tag, "nodad"});
        // With nodad the address skips duplicate address detection and is usable at once, instead
        // of staying tentative for a while.
        run_in(router, {IP, "-6", "addr", "add", "fd50::1/64", "dev", "qv0b" + tag, "nodad"});
        run_in(dev, {IP, "-6", "route", "add", "default", "via", "fd50::1"});
        // Must exist before a test calls appliance(), which writes the public half into the
        // appliance's peer entry.
        dev_keys = wg_keys::generate();
        backend = os_linux::make_wireguard_backend({dir / "wireguard"});
        tunnel::ManagerOptions options;
        options.may_mutate = [] { return true; };
        // Bring-up does not wait for a first handshake here; tests wait for it explicitly with
        // handshake().
        options.settle_seconds = 0;
        fleet = std::make_unique<tunnel::MultiTunnelManager>(backend, nullptr, options);
    }

    void TearDown() override {
        // The fleet goes down first, while the device's namespace and the processes in it still
        // exist. The appliances' wireguard-go processes are stopped before the namespaces are
        // deleted, since a running process keeps its network namespace alive even after the name
        // is gone.
        if (fleet) on(dev, [&] { fleet->down_all(); });
        for (const auto& name : wireguard_go) stop_wireguard_go(name);
        for (auto it = namespaces.rbegin(); it != namespaces.rend(); ++it)
            run({IP, "netns", "del", *it});
    }

    static bool run(std::vector<std::string> args) { return os_posix::run_command(args).ok(); }
    void run_in(const std::string& ns, std::vector<std::string> args) {
        // Four words go in front, so args[4] is the command itself and args[5] its first argument,
        // which the failure message prints.
        args.insert(args.begin(), {IP, "netns", "exec", ns});
        const auto r = os_posix::run_command(args);
        // A failed assertion returns from run_in only: the test is marked as failed, but the
        // calling helper carries on with its next step.
        ASSERT_TRUE(r.ok()) << args[4] << " " << (args.size() > 5 ? args[5] : "") << ": " << r.err;
    }
    void sysctl(const std::string& ns, const std::string& setting) {
        run_in(ns, {"/usr/sbin/sysctl", "-qw", setting});
    }

    std::string make_ns(const std::string& role) {
        const std::string name = "qmr-" + role + "-" + tag;
        EXPECT_TRUE(run({IP, "netns", "add", name})) << name;
        // Recorded even if the creation failed, so TearDown tries to delete it either way.
        namespaces.push_back(name);
        // A new namespace starts with its loopback down, and appliances hold their work addresses
        // on it.
        run_in(name, {IP, "link", "set", "lo", "up"});
        return name;
    }

    // A veth pair between two namespaces, each end with its address.
    void link(const std::string& a, const std::string& a_address, const std::string& b,
              const std::string& b_address) {
        // The number is taken before the counter moves on, so after link() returns, the link just
        // made is links - 1.
        const std::string n = std::to_string(links++);
        const std::string a_end = "qv" + n + "a" + tag, b_end = "qv" + n + "b" + tag;
        // Each end is created directly in its own namespace: a always gets the "a" end and b the
        // "b" end, an order that appliance() relies on.
        ASSERT_TRUE(run({IP, "link", "add", a_end, "netns", a, "type", "veth", "peer", "name",
                         b_end, "netns", b}));
        run_in(a, {IP, "addr", "add", a_address, "dev", a_end});
        run_in(a, {IP, "link", "set", a_end, "up"});
        run_in(b, {IP, "addr", "add", b_address, "dev", b_end});
        run_in(b, {IP, "link", "set", b_end, "up"});
    }

    // An appliance behind the router on `subnet` (".2" is the appliance,
    // ".1" the router), running wireguard-go with `tunnel_address`, accepting
    // the device's traffic from `allowed`, and holding the work addresses
    // `serves` on its loopback, which the router also reaches in the clear.
    Appliance appliance(const std::string& role, const std::string& subnet,
                        const std::string& tunnel_address, const std::string& allowed,
                        const std::vector<std::string>& serves) {
        Appliance box;
        box.ns = make_ns(role);
        box.address = subnet + ".2";
        box.port = 51820;
        // Read before link() below advances the counter, which differs for each appliance because
        // each one adds a link. With one link made and tag 34567 the name is qmrb1x34567.
        box.interface = "qmrb" + std::to_string(links) + "x" + tag;
        // Datagrams reach it both in the clear and through the tunnel.
        sysctl(box.ns, "net.ipv4.conf.all.rp_filter=0");
        // New interfaces start from the default value, and the kernel applies the stricter of
        // "all" and the interface's own. Both are therefore zeroed before the link and the tunnel
        // interface are created.
        sysctl(box.ns, "net.ipv4.conf.default.rp_filter=0");
        link(router, subnet + ".1/24", box.ns, box.address + "/24");
        run_in(box.ns, {IP, "route", "add", "default", "via", subnet + ".1"});
        // The same link in IPv6: fd00:<third octet>::/64, ".2" and ".1" alike.
        const std::string third = subnet.substr(subnet.rfind('.') + 1);
        // Subnet 192.168.51 gives fd00:51::2 for the appliance and fd00:51::1 for the router. Two
        // appliances in one test need different third octets, or their IPv6 networks would clash.
        const std::string v6_box = "fd00:" + third + "::2", v6_router = "fd00:" + third + "::1";
        // The router was passed to link() first, so its end is the "a" one and the appliance's the
        // "b" one.
        const std::string end = "qv" + std::to_string(links - 1);
        run_in(router,
               {IP, "-6", "addr", "add", v6_router + "/64", "dev", end + "a" + tag, "nodad"});
        run_in(box.ns, {IP, "-6", "addr", "add", v6_box + "/64", "dev", end + "b" + tag, "nodad"});
        run_in(box.ns, {IP, "-6", "route", "add", "default", "via", v6_router});
        for (const auto& address : serves) {
            const bool v6 = address.find(':') != std::string::npos;
            const std::string host = address + (v6 ? "/128" : "/32");
            run_in(box.ns, {IP, v6 ? "-6" : "-4", "addr", "add", host, "dev", "lo"});
            run_in(router,
                   {IP, v6 ? "-6" : "-4", "route", "add", host, "via", v6 ? v6_box : box.address});
        }
        const auto keys = wg_keys::generate();
        box.public_key = keys.public_key;
        run_in(box.ns, {"/usr/bin/wireguard-go", box.interface});
        // wireguard-go puts itself in the background, so the command above returns while the
        // daemon lives on; the interface name is what TearDown uses to find it.
        wireguard_go.push_back(box.interface);
        const fs::path conf = dir / (box.interface + ".conf");
        // The peer has no endpoint, so the appliance cannot start a handshake; it learns the
        // device's address from the device's first packet.
        quillmarsh::testing::write_text(
            conf, "[Interface]\nPrivateKey = " + keys.private_key +
                      "\nListenPort = 51820\n\n[Peer]\nPublicKey = " + dev_keys.public_key +
                      "\nAllowedIPs = " + allowed + "\n");
        run_in(box.ns, {"/usr/bin/wg", "setconf", box.interface, conf.string()});
        // wg setconf accepts only WireGuard's own settings, so the address, the link state and the
        // routes are set separately with ip.
        run_in(box.ns, {IP, "addr", "add", tunnel_address, "dev", box.interface});
        run_in(box.ns, {IP, "link", "set", box.interface, "up"});
        // Replies to the device must go back into the tunnel, so every accepted range also becomes
        // a route on the interface.
        for (const auto& range : split(allowed))
            run_in(box.ns, {IP, "route", "replace", range, "dev", box.interface});
        return box;
    }

    static std::vector<std::string> split(const std::string& list) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < list.size()) {
            std::size_t end = list.find(',', at);
            if (end == std::string::npos) end = list.size();
            std::string item = list.substr(at, end - at);
            item.erase(0, item.find_first_not_of(' '));
            if (!item.empty()) out.push_back(item);
            at = end + 1;
        }
        return out;
    }

    static void stop_wireguard_go(const std::string& interface) {
        // The kernel separates the arguments in cmdline with null bytes. Searching for a substring
        // also matches a full program path, and the closing null stops a name from matching a
        // longer one that begins with it.
        const std::string wanted = std::string("wireguard-go") + '\0' + interface + '\0';
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            // A process that has ended since the directory was listed yields an empty string,
            // which does not match.
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            if (cmdline.find(wanted) != std::string::npos) ::kill(std::stoi(pid), SIGTERM);
        }
    }

    // Runs `body` on a thread inside namespace `ns`; the processes it starts
    // and the threads it makes are in that namespace too.
    static void on(const std::string& ns, const std::function<void()>& body) {
        // setns changes the namespace of the calling thread only, so a separate thread leaves the
        // test's own thread where it was. Joining it before returning lets a body write to the
        // caller's locals by reference.
        std::thread worker([&] {
            const std::string path = "/run/netns/" + ns;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // Returns from the worker alone, so the body is skipped if the namespace cannot be
            // entered.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        });
        worker.join();
    }

    // A UDP socket bound in `ns`.
    static int listener(const std::string& ns, const std::string& address, int port) {
        int fd = -1;
        on(ns, [&] {
            // A socket stays in the namespace it was created in, so the test can read it later
            // from its own thread. The caller closes it.
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // The tunnel address may not be up yet when a listener is made.
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &yes, sizeof yes);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                ::close(fd);
                // A failed bind is reported as -1, which tests check before they use the socket.
                fd = -1;
            }
        });
        return fd;
    }

    // Sends a few datagrams from `ns` to `address` and answers the source
    // address of the first of them that reaches `fd`, or nothing. Each call
    // sends its own payload, so a late datagram of an earlier call is never
    // taken for one of this call.
    static std::optional<std::string> arrives(int fd, const std::string& ns,
                                              const std::string& address, int port) {
        static int calls = 0;
        const std::string payload = "probe " + std::to_string(++calls);
        on(ns, [&] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
            // Datagrams can get lost, so three are sent and one is enough. The copies left in the
            // queue carry this call's number and are passed over by the next call.
            for (int i = 0; i < 3; ++i)
                ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
            ::close(s);
        });
        // One deadline covers the whole wait, so stray datagrams cannot extend it. A blocked path
        // costs the full 1.5 seconds, since silence is the only sign of it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1)
                return std::nullopt;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            char buffer[64] = {};
            const ssize_t n = ::recvfrom(fd, buffer, sizeof buffer - 1, 0,
                                         reinterpret_cast<sockaddr*>(&from), &size);
            if (n <= 0 || std::string(buffer, static_cast<std::size_t>(n)) != payload) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            return std::string(text);
        }
    }

    // Passing a host name replaces the appliance's address as the target, for tests about name
    // resolution. The one-second keepalive makes the device send by itself, so a handshake happens
    // without any application traffic.
    Json site(const std::string& id, const Appliance& box, const std::string& host = "") const {
        return {{"site_id", id},
                {"name", id},
                {"target_host", host.empty() ? box.address : host},
                {"target_port", box.port},
                {"server_public_key", box.public_key},
                {"persistent_keepalive", 1},
                {"connectable", true},
                {"blocked_reason", nullptr}};
    }
    static Json app(const std::string& prefix, const std::string& site_id) {
        return {{"id", prefix}, {"host", prefix}, {"host_kind", "ip"}, {"site_id", site_id}};
    }
    // The first site becomes the home site, so the list must not be empty. Braced lists are
    // evaluated from left to right, so its id is read before the list is moved away.
    static Json grant(Json sites, Json apps, const std::string& client = CLIENT) {
        return {{"connectable", true},          {"blocked_reason", nullptr},
                {"assigned_client_ip", client}, {"home_site_id", sites[0]["site_id"]},
                {"sites", std::move(sites)},    {"allowed_apps", std::move(apps)}};
    }

    Json reconcile(const Json& g, bool full, const Json& resolved = Json::object()) {
        Json result;
        // Interfaces, routes and the processes started for them belong to the namespace of the
        // calling thread, so the fleet has to run inside the device's.
        on(dev, [&] {
            result =
                fleet->reconcile(g, dev_keys.private_key, full, Json::array(), resolved, 1.7e9);
        });
        return result;
    }

    // Whether the site's interface completed a handshake within a few seconds.
    bool handshake(const std::string& site_id) {
        const std::string interface = site_plan::interface_for(site_id);
        bool done = false;
        on(dev, [&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
            while (!done && std::chrono::steady_clock::now() < deadline) {
                // An exception that left the worker thread would end the whole test program, so a
                // failed read simply counts as no handshake yet and is tried again after 200 ms.
                try {
                    const Json detail = backend->state(interface);
                    done = !detail["peers"].empty() && detail["peers"][0]["latest_handshake"] > 0;
                } catch (const std::exception&) {
                }
                if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
        return done;
    }

    // The kill switch as the service would plan it for this grant and fleet,
    // loaded into (or removed from) the device's namespace.
    Json settle_kill_switch(const Json& g, bool full, const std::string& broker,
                            const Json& resolved = Json::object()) {
        ks::Inputs in;
        in.mode = "required";
        const Json built = split_include::build_allowed_ips(g["allowed_apps"], full, Json::array(),
                                                            Json::object());
        for (const auto& route : built["allowed_ips"])
            in.routes.push_back(route.get<std::string>());
        // Depends on which sites are up at this moment: called before reconcile() nothing is
        // carried and the routes get blocked, so a test calls it again once the tunnel is up.
        in.carried = site_plan::carried_routes(g, fleet->active_sites(), full, Json::array(),
                                               Json::object());
        in.peers = Json::array();
        for (const auto& s : g["sites"]) {
            const std::string host = s["target_host"];
            for (const auto& address : resolved.value(host, Json::array({host})))
                in.peers.push_back(Json::array({address, s["target_port"]}));
        }
        in.broker = {broker};
        in.full_tunnel = full;
        in.tunnel_prefix = site_plan::INTERFACE_PREFIX;
        const Json plan = ks::plan(in);
        // nftables rules belong to one network namespace, so they are loaded in the device's and
        // leave the router and the appliances unfiltered.
        on(dev, [&] {
            if (plan["engaged"] == true)
                firewall->arm_kill_switch(plan["desired"]);
            else
                firewall->disarm_kill_switch();
        });
        return plan;
    }

    std::string tag, dev, router;
    std::vector<std::string> namespaces, wireguard_go;
    int links = 0;
    // Declared ahead of the backend and the fleet, so it is destroyed after them; the backend
    // keeps its files under this directory.
    quillmarsh::testing::TempDir dir;
    platform_dispatch::WireGuardKeyPair dev_keys;
    std::shared_ptr<platform_dispatch::TunnelBackend> backend;
    std::unique_ptr<tunnel::MultiTunnelManager> fleet;
    std::shared_ptr<platform_dispatch::HostFirewallBackend> firewall =
        os_linux::make_nft_host_firewall({});
    quillmarsh::testing::ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
};

}  // namespace quillmarsh::testing::lab
