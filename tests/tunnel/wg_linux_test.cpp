// The Linux WireGuard backend: its text handling on any machine, and its real
// path between two network namespaces this test creates and always removes,
// with wireguard-go on both ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "grants.h"
#include "platform/linux/wg_text.h"
#include "platform/linux/wireguard_backend.h"
#include "platform/posix/command_runner.h"
#include "identity/wg_keys.h"
#include "support/test_support.h"
#include "tunnel/wg_config.h"
#include "utils/errors.h"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::os_linux;
namespace fs = std::filesystem;

// One text is split three ways: setconf holds what wg itself reads, addresses, routes and mtu come
// out as values, and stored is the copy for disk, which keeps the addresses but not the private
// key. The second half feeds texts that must be refused with a TunnelError.
TEST(WgText, SplitsWhatTheToolTakesFromWhatTheBackendApplies) {
    const std::string key = quillmarsh::testing::PRIVATE_KEY;
    const std::string text = "[Interface]\nPrivateKey = " + key +
                             "\nAddress = 100.64.0.7/32, fd7a::7/128\nDNS = 10.0.0.53\nMTU = 1380\n"
                             "\n[Peer]\nPublicKey = " +
                             quillmarsh::testing::SERVER_KEY +
                             "\nEndpoint = vpn.example:51820\n"
                             "AllowedIPs = 10.1.0.0/16, 10.2.0.1/32, 10.1.0.0/16\n"
                             "PersistentKeepalive = 25 # comment\n";
    const SplitConfig s = split_config(text);
    EXPECT_EQ(s.addresses, (std::vector<std::string>{"100.64.0.7/32", "fd7a::7/128"}));
    EXPECT_EQ(s.routes, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.1/32"}));
    EXPECT_EQ(s.mtu, 1380);
    // wg setconf needs the private key but knows neither Address nor DNS and would reject a file
    // that has them, so both must be gone from this part.
    EXPECT_NE(s.setconf.find("PrivateKey = " + key), std::string::npos);
    EXPECT_EQ(s.setconf.find("Address"), std::string::npos);
    EXPECT_EQ(s.setconf.find("DNS"), std::string::npos);
    EXPECT_NE(s.stored.find("Address = 100.64.0.7/32"), std::string::npos);
    EXPECT_EQ(s.stored.find(key), std::string::npos);
    EXPECT_NE(s.stored.find("AllowedIPs"), std::string::npos);

    // In order: a hook that would run a command, an address that does not parse, a peer without an
    // [Interface], a repeated [Interface], a prefix length above 32, a line with no equals sign, a
    // setting before any section, and no text at all.
    const std::vector<std::string> refused = {
        "[Interface]\nPrivateKey = " + key + "\nPostUp = touch /tmp/x\n",
        "[Interface]\nAddress = not-an-address\n",
        "[Peer]\nPublicKey = " + quillmarsh::testing::SERVER_KEY + "\n",
        "[Interface]\n[Interface]\n",
        "[Interface]\nPrivateKey = " + key + "\n[Peer]\nAllowedIPs = 10.0.0.0/33\n",
        "[Interface]\nPrivateKey = " + key + "\nbroken line\n",
        "PrivateKey = " + key + "\n",
        "",
    };
    for (const auto& bad : refused) {
        try {
            split_config(bad);
            ADD_FAILURE() << "accepted: " << bad;
        } catch (const TunnelError& e) {
            // The refusal must not quote the key. Looking for its first 16 characters also catches
            // a message that shows the line cut short.
            EXPECT_EQ(std::string(e.what()).find(key.substr(0, 16)), std::string::npos);
        }
    }
}

// The dump is tab-separated: the first line describes the interface (private key, public key,
// port, fwmark), and each later line one peer in eight fields, the second of which is the
// preshared key. Both secrets must be missing from the parsed reading.
TEST(WgText, ReadsTheDumpAndDropsTheKeys) {
    const std::string dump =
        "cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MTI=\tcHVibGlj\t51820\toff\n"
        "cGVlcg==\tc2VjcmV0cHNr\t192.0.2.1:51820\t10.0.0.0/8,fd00::/"
        "64\t1700000000\t1024\t2048\t25\n"
        "cGVlcjI=\t(none)\t(none)\t(none)\t0\t0\t0\toff\n"
        "short\tline\n";
    const Json d = parse_dump(dump);
    EXPECT_EQ(d.dump().find("cHJpdmF0ZW"), std::string::npos);
    EXPECT_EQ(d.dump().find("c2VjcmV0cHNr"), std::string::npos);
    EXPECT_EQ(d["listen_port"], 51820);
    // "off" reads as null for the fwmark, but as 0 for a peer's keepalive, as the second peer
    // shows below.
    EXPECT_TRUE(d["fwmark"].is_null());
    // Three lines follow the interface line, but the last has only two fields. It is dropped
    // without spoiling the reading, which leaves two peers.
    ASSERT_EQ(d["peers"].size(), 2u);
    EXPECT_EQ(d["peers"][0]["endpoint"], "192.0.2.1:51820");
    EXPECT_EQ(d["peers"][0]["allowed_ips"], Json::array({"10.0.0.0/8", "fd00::/64"}));
    EXPECT_EQ(d["peers"][0]["latest_handshake"], 1700000000);
    EXPECT_EQ(d["peers"][0]["persistent_keepalive"], 25);
    // "(none)" must become null and not stay as text that could pass for an endpoint.
    EXPECT_TRUE(d["peers"][1]["endpoint"].is_null());
    EXPECT_EQ(d["peers"][1]["latest_handshake"], 0);
    EXPECT_EQ(d["peers"][1]["persistent_keepalive"], 0);
    // Null means there was no reading at all, which differs from an interface that was read and
    // has an empty peer list.
    EXPECT_TRUE(parse_dump("").is_null());
    EXPECT_TRUE(parse_dump("garbage").is_null());

    // Text that is not UTF-8 is unreadable: it reads as none, and a later
    // JSON dump of the reading never throws.
    struct Row {
        const char* name;
        std::string endpoint;
        bool kept;
    };
    // The refused bytes are, after the stray ones, a slash spread over two bytes, U+D800, U+110000
    // (one past the last code point) and a three-byte character without its third byte. The last
    // two rows hold valid non-ASCII text, so a check that simply dropped everything above ASCII
    // would fail here.
    for (const Row& row :
         {Row{"stray byte", "\xff\xfe:51820", false}, Row{"overlong slash", "\xc0\xaf:1", false},
          Row{"surrogate", "\xed\xa0\x80:1", false},
          Row{"past U+10FFFF", "\xf4\x90\x80\x80:1", false}, Row{"cut short", "a\xe2\x82", false},
          Row{"two-byte", "h\xc3\xb4te:1", true}, Row{"four-byte", "\xf0\x9f\x98\x80:1", true}}) {
        const Json odd = parse_dump(
            "cHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n"
            "cGVlcg==\t(none)\t" +
            row.endpoint + "\t10.0.0.0/8\t0\t0\t0\toff\n");
        // The peer itself survives an unreadable endpoint; just that field is lost.
        ASSERT_EQ(odd["peers"].size(), 1u) << row.name;
        if (row.kept)
            EXPECT_EQ(odd["peers"][0]["endpoint"], row.endpoint) << row.name;
        else
            EXPECT_TRUE(odd["peers"][0]["endpoint"].is_null()) << row.name;
        EXPECT_NO_THROW(odd.dump()) << row.name;
    }
}

// Two namespaces joined by a veth pair; the "appliance" end runs wireguard-go
// configured by hand, the device end is driven by the backend from a thread
// that has entered its namespace (children started from that thread inherit it).
class WgNamespaces : public ::testing::Test {
  protected:
    // A skip returns from here before anything is created, and the test body does not run, but
    // TearDown still does. The order of the rest matters: namespaces first, then the link between
    // them, then the tunnel on the box end, which needs its device before it can be configured.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        for (const char* tool : {"/usr/sbin/ip", "/usr/bin/wg", "/usr/bin/wireguard-go"})
            if (::access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is missing (iproute2, wireguard-tools, wireguard-go)";
        // The process id keeps parallel runs apart. At most five digits keep the names within the
        // 15 characters Linux allows an interface: "qmtbox" plus five digits makes 11.
        const std::string tag = std::to_string(::getpid() % 100000);
        ns_dev = "qmt-dev-" + tag;
        ns_box = "qmt-box-" + tag;
        dev_if = "qmwgt" + tag;
        box_if = "qmtbox" + tag;
        ip({"netns", "add", ns_dev});
        ip({"netns", "add", ns_box});
        // From here on TearDown has something to remove. After a skip the flag stays false and the
        // names are still empty.
        made = true;
        // Both ends are created directly inside their namespaces, so neither appears among the
        // host's own interfaces.
        ip({"link", "add", "qmtv" + tag, "netns", ns_dev, "type", "veth", "peer", "name",
            "qmtw" + tag, "netns", ns_box});
        // A /30 has exactly two host addresses, .1 for the device and .2 for the box.
        in_ns(ns_dev, {"/usr/sbin/ip", "addr", "add", "192.168.241.1/30", "dev", "qmtv" + tag});
        in_ns(ns_dev, {"/usr/sbin/ip", "link", "set", "qmtv" + tag, "up"});
        in_ns(ns_dev, {"/usr/sbin/ip", "link", "set", "lo", "up"});
        in_ns(ns_box, {"/usr/sbin/ip", "addr", "add", "192.168.241.2/30", "dev", "qmtw" + tag});
        in_ns(ns_box, {"/usr/sbin/ip", "link", "set", "qmtw" + tag, "up"});

        box_keys = wg_keys::generate();
        dev_keys = wg_keys::generate();
        // wireguard-go creates the interface and goes on in the background, so the wg and ip calls
        // below have a device to work on.
        in_ns(ns_box, {"/usr/bin/wireguard-go", box_if});
        const fs::path conf = dir / "box.conf";
        // The peer has no Endpoint here: the box learns it from the device's first valid packet,
        // so the device has to start the handshake. The box's tunnel address is not in this text
        // because wg setconf does not take one; ip adds it below.
        quillmarsh::testing::write_text(
            conf, "[Interface]\nPrivateKey = " + box_keys.private_key +
                      "\nListenPort = 51999\n\n[Peer]\nPublicKey = " + dev_keys.public_key +
                      "\nAllowedIPs = 10.99.0.2/32\n");
        in_ns(ns_box, {"/usr/bin/wg", "setconf", box_if, conf.string()});
        in_ns(ns_box, {"/usr/sbin/ip", "addr", "add", "10.99.0.1/24", "dev", box_if});
        in_ns(ns_box, {"/usr/sbin/ip", "link", "set", box_if, "up"});
    }

    // Runs after failed tests too, so each step tolerates a target that is already gone. The
    // interfaces go first, while their namespaces can still be entered by name.
    void TearDown() override {
        if (!made) return;
        in_ns(ns_box, {"/usr/sbin/ip", "link", "del", box_if}, false);
        in_ns(ns_dev, {"/usr/sbin/ip", "link", "del", dev_if}, false);
        // A wireguard-go that outlived its device is ours by its interface name.
        for (const auto& name : {box_if, dev_if}) stop_wireguard_go(name);
        ip({"netns", "del", ns_dev}, false);
        ip({"netns", "del", ns_box}, false);
    }

    // A network namespace does not hide processes, so /proc lists the wireguard-go of both ends,
    // whichever namespace they run in.
    static void stop_wireguard_go(const std::string& interface) {
        // Arguments in /proc cmdline are separated by NUL bytes. The closing NUL makes the match
        // exact: a search for qmwgt12 does not hit qmwgt123.
        const std::string wanted = std::string("wireguard-go") + '\0' + interface + '\0';
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            // Just the numeric entries are processes. One that ends before its cmdline is read
            // gives an empty string and matches nothing.
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string cmdline((std::istreambuf_iterator<char>(in)), {});
            if (cmdline.find(wanted) != std::string::npos) ::kill(std::stoi(pid), SIGTERM);
        }
    }

    // Runs ip in the host's namespace. With `must` a failure is fatal, but ASSERT returns from
    // this helper alone, so the caller goes on with its next line.
    void ip(std::vector<std::string> args, bool must = true) {
        args.insert(args.begin(), "/usr/sbin/ip");
        auto r = quillmarsh::os_posix::run_command(args);
        if (must) {
            ASSERT_TRUE(r.ok()) << args[1] << " " << args[2] << ": " << r.err;
        }
    }
    // Runs a program by its full path inside the named namespace. The four words put in front make
    // args[4] the program itself, which is what the failure message names.
    void in_ns(const std::string& ns, std::vector<std::string> args, bool must = true) {
        args.insert(args.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
        auto r = quillmarsh::os_posix::run_command(args);
        if (must) {
            ASSERT_TRUE(r.ok()) << args[4] << ": " << r.err;
        }
    }

    // Runs `body` on a thread inside the device namespace.
    void on_device(const std::function<void()>& body) {
        // setns moves just the calling thread, so a separate one leaves the test's main thread in
        // the host namespace. If entering fails, ASSERT returns from the lambda and the body never
        // runs, so it cannot touch the host's network.
        std::thread worker([&] {
            const std::string path = "/run/netns/" + ns_dev;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        });
        // The join makes this call synchronous, which is why bodies may capture the test's locals
        // by reference.
        worker.join();
    }

    // Text for the device end. `routes` becomes AllowedIPs, from which the backend also takes the
    // routes it installs. The default keepalive of one second makes the device send early, and so
    // start a handshake, without other traffic.
    std::string device_config(const std::string& routes, int keepalive = 1) {
        return "[Interface]\nPrivateKey = " + dev_keys.private_key +
               "\nAddress = 10.99.0.2/32\n\n[Peer]\nPublicKey = " + box_keys.public_key +
               "\nEndpoint = 192.168.241.2:51999\nAllowedIPs = " + routes +
               "\nPersistentKeepalive = " + std::to_string(keepalive) + "\n";
    }

    quillmarsh::testing::TempDir dir;
    bool made = false;
    // dev_if starts with "qmwgt", the prefix the tests pass to managed_interfaces; box_if does
    // not.
    std::string ns_dev, ns_box, dev_if, box_if;
    platform_dispatch::WireGuardKeyPair box_keys, dev_keys;
};

// Walks one interface through its whole life in one test, because each stage needs the state the
// one before it left: up, handshake, change in place, rebuild, down.
TEST_F(WgNamespaces, UpHandshakeSyncDown) {
    const fs::path configs = dir / "wireguard";
    auto backend = make_wireguard_backend({configs});
    on_device([&] {
        EXPECT_EQ(backend->is_up(dev_if), false);
        backend->up(dev_if, device_config("10.99.0.0/24"));
        EXPECT_EQ(backend->is_up(dev_if), true);

        // Kept beside the interface: owner-only, without the key.
        const fs::path stored = configs / (dev_if + ".conf");
        struct stat st {};
        ASSERT_EQ(::stat(stored.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(configs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(quillmarsh::testing::read_text(stored).find(dev_keys.private_key),
                  std::string::npos);

        // The two lists answer different questions: names holds the interfaces present under the
        // prefix, managed those the backend counts as its own. Here they agree; the two tests that
        // follow show them apart.
        auto found = backend->managed_interfaces("qmwgt");
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->complete);
        EXPECT_EQ(found->names, std::vector<std::string>{dev_if});
        EXPECT_EQ(found->managed, std::vector<std::string>{dev_if});

        // A datagram into the tunnel, in case the keepalive has not gone yet.
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Nothing has to listen on the port. Routing the datagram into the tunnel is enough to
        // make wireguard-go begin a handshake, so the result of the send does not matter.
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
        ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(s);

        Json detail;
        // The handshake completes in the background, so the state is polled every 200 ms for up to
        // 15 seconds. A timeout just leaves the loop; the checks after it then fail and print the
        // last reading.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        for (;;) {
            detail = backend->state(dev_if);
            if (!detail["peers"].empty() && detail["peers"][0]["latest_handshake"] > 0) break;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_EQ(detail["peers"].size(), 1u);
        EXPECT_GT(detail["peers"][0]["latest_handshake"].get<long long>(), 0) << detail.dump();
        EXPECT_EQ(detail["peers"][0]["public_key"], box_keys.public_key);
        EXPECT_EQ(detail.dump().find(dev_keys.private_key), std::string::npos);

        // The peer may change in place; the routes may not.
        EXPECT_TRUE(backend->sync(dev_if, device_config("10.99.0.0/24", 5)));
        // The keepalive went from 1 to 5. Reading it back from the interface shows that sync
        // reached the running tunnel and not just the stored file.
        EXPECT_EQ(backend->state(dev_if)["peers"][0]["persistent_keepalive"], 5);
        // The second network would need a new route, so sync answers false, and the caller has to
        // go through up() instead.
        EXPECT_FALSE(backend->sync(dev_if, device_config("10.99.0.0/24, 10.98.0.0/24")));

        // Rebuilding over the live interface gives the new routes.
        backend->up(dev_if, device_config("10.99.0.0/24, 10.98.0.0/24"));
        EXPECT_EQ(backend->state(dev_if)["peers"][0]["allowed_ips"].size(), 2u);

        backend->down(dev_if);
        EXPECT_EQ(backend->is_up(dev_if), false);
        EXPECT_FALSE(fs::exists(stored));
        EXPECT_NO_THROW(backend->down(dev_if));  // idempotent
        EXPECT_EQ(backend->managed_interfaces("qmwgt")->names.size(), 0u);
    });
}

// An interface that vanished under us (its wireguard-go killed) leaves its
// rules, routes and guard table behind: the start-up listing still names it,
// and taking it down sweeps them.
TEST_F(WgNamespaces, WhatAVanishedInterfaceLeftIsSwept) {
    // The test kills the process behind the interface, first proves that something was left over,
    // then checks that down() removes it.
    auto backend = make_wireguard_backend({dir / "wireguard"});
    on_device([&] {
        backend->up(dev_if, device_config("10.99.0.0/24"));
        // The table number is computed from the interface name, so it can still be found once the
        // interface is gone.
        const std::string table = std::to_string(routing_table_for(dev_if));
        // pkill -f matches the command line with its arguments joined by spaces, hence a space
        // here where /proc has a NUL.
        quillmarsh::os_posix::run_command({"/usr/bin/pkill", "-f", "wireguard-go " + dev_if});
        // Waits at most 50 times 100 ms, five seconds, for the interface to go with its process.
        for (int i = 0; i < 50 && backend->is_up(dev_if) == true; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(backend->is_up(dev_if), false);
        auto rules = quillmarsh::os_posix::run_command({"/usr/sbin/ip", "rule", "show"});
        // Without this the later checks for absence would also pass if up() had never added a
        // rule.
        ASSERT_NE(rules.out.find("lookup " + table), std::string::npos) << rules.out;

        const auto found = backend->managed_interfaces("qmwgt");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->managed, std::vector<std::string>{dev_if});
        backend->down(dev_if);
        // The rules are listed again because the first result is a snapshot from before the sweep.
        rules = quillmarsh::os_posix::run_command({"/usr/sbin/ip", "rule", "show"});
        EXPECT_EQ(rules.out.find("lookup " + table), std::string::npos) << rules.out;
        const auto routes =
            quillmarsh::os_posix::run_command({"/usr/sbin/ip", "route", "show", "table", table});
        EXPECT_TRUE(routes.out.empty()) << routes.out;
        const auto tables = quillmarsh::os_posix::run_command({"/usr/sbin/nft", "list", "tables"});
        EXPECT_EQ(tables.out.find(guard_table_for(dev_if)), std::string::npos) << tables.out;
        EXPECT_TRUE(backend->managed_interfaces("qmwgt")->managed.empty());
    });
}

// A foreign interface that merely shares the prefix must be listed but not claimed, otherwise a
// sweep of managed interfaces could delete it.
TEST_F(WgNamespaces, InterfaceWithoutOurConfigurationIsNotManaged) {
    auto backend = make_wireguard_backend({dir / "wireguard"});
    on_device([&] {
        ASSERT_TRUE(
            quillmarsh::os_posix::run_command({"/usr/sbin/ip", "link", "add", dev_if, "type",
                                               "veth", "peer", "name", "qmtp" + dev_if.substr(5)})
                .ok());
        // The veth end carries the device's name but has no stored configuration. Its peer takes
        // the tag that is left after "qmwgt", so qmwgt4321 gets qmtp4321.
        auto found = backend->managed_interfaces("qmwgt");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->names, std::vector<std::string>{dev_if});
        EXPECT_TRUE(found->managed.empty());
        // A failed bring-up leaves nothing behind.
        EXPECT_THROW(backend->up(dev_if, "[Interface]\nPostUp = true\n"), TunnelError);
        // The name also becomes a file name, <name>.conf, so a slash in it would point into
        // another directory.
        EXPECT_THROW(backend->up("bad/name", device_config("10.99.0.0/24")), TunnelError);
        EXPECT_EQ(backend->is_up(dev_if), true);  // refused before anything was touched
        quillmarsh::os_posix::run_command({"/usr/sbin/ip", "link", "del", dev_if});
    });
}

// A bring-up has one time budget for all its tools: one that runs out fails
// whole and leaves nothing behind, however many steps were still to come.
TEST_F(WgNamespaces, BringUpHasOneTimeBudget) {
    // One millisecond is far too short for the chain of programs a bring-up starts, so the budget
    // is sure to run out on the way.
    WireGuardOptions options;
    options.config_dir = dir / "wireguard";
    options.budget = std::chrono::milliseconds(1);
    auto backend = make_wireguard_backend(options);
    on_device([&] {
        try {
            backend->up(dev_if, device_config("10.99.0.0/24"));
            ADD_FAILURE() << "a bring-up outlived its budget";
        } catch (const TunnelError& e) {
            // The wording is checked because any other failed step would raise a TunnelError as
            // well.
            EXPECT_NE(std::string(e.what()).find("time budget"), std::string::npos) << e.what();
        }
        // The clean-up has to work although the budget is already spent: neither the interface nor
        // its stored file may remain.
        EXPECT_EQ(backend->is_up(dev_if), false);
        EXPECT_FALSE(fs::exists(dir / "wireguard" / (dev_if + ".conf")));
    });
}

}  // namespace
