// The nftables backend for real: inside two network namespaces this test
// creates (joined by a veth pair, with addresses only it uses) and always
// removes. Firewall calls run on a thread that entered the device namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/backends/host_firewall.h"
#include "platform/linux/nft_host_firewall.h"
#include "platform/linux/nft_ruleset.h"
#include "platform/linux/wireguard_backend.h"
#include "platform/posix/command_runner.h"
#include "policy/kill_switch.h"
#include "support/test_support.h"
#include "utils/errors.h"

namespace {

using quillmarsh::Json;
namespace ks = quillmarsh::kill_switch;
using quillmarsh::testing::ScopedEnv;

// Exercises the nftables firewall with real datagrams instead of comparing text. The fixture
// builds one network path, binds UDP sockets at the far end and sends to them from the device end,
// so a rule counts as working only when packets arrive or stop. The tests take their rules from
// the planner, load them through the firewall object and compare the fingerprints it reads back. A
// descriptor opened in one namespace stays usable from the test thread, which is how the two sides
// are joined.
constexpr const char* IP = "/usr/sbin/ip";

class NftNamespaces : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, with both made
        // flags false.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        if (::access(IP, X_OK) != 0) GTEST_SKIP() << "iproute2 is missing";
        // Interface names on Linux hold at most 15 characters. The modulo keeps the tag to five
        // digits, so process 1234567 gives 34567 and "qmkv34567" fits with nine.
        const std::string tag = std::to_string(::getpid() % 100000);
        ns_dev = "qmk-dev-" + tag;
        ns_far = "qmk-far-" + tag;
        ASSERT_TRUE(run({IP, "netns", "add", ns_dev}));
        // Each flag is set right after its own add, so if the second namespace fails TearDown
        // still deletes the first and nothing it did not create.
        made_dev = true;
        ASSERT_TRUE(run({IP, "netns", "add", ns_far}));
        made_far = true;
        ASSERT_TRUE(run({IP, "link", "add", "qmkv" + tag, "netns", ns_dev, "type", "veth", "peer",
                         "name", "qmkw" + tag, "netns", ns_far}));
        ASSERT_TRUE(in_ns(ns_dev, {IP, "addr", "add", "192.168.243.1/24", "dev", "qmkv" + tag}));
        ASSERT_TRUE(in_ns(ns_dev, {IP, "link", "set", "qmkv" + tag, "up"}));
        ASSERT_TRUE(in_ns(ns_dev, {IP, "link", "set", "lo", "up"}));
        for (const char* address : {"192.168.243.2/24", "192.168.243.3/24"})
            ASSERT_TRUE(in_ns(ns_far, {IP, "addr", "add", address, "dev", "qmkw" + tag}));
        ASSERT_TRUE(in_ns(ns_far, {IP, "link", "set", "qmkw" + tag, "up"}));
    }

    void TearDown() override {
        // The veth ends go away with their namespaces, so they need no delete of their own.
        if (made_dev) run({IP, "netns", "del", ns_dev});
        if (made_far) run({IP, "netns", "del", ns_far});
    }

    static bool run(std::vector<std::string> args) {
        return quillmarsh::os_posix::run_command(args).ok();
    }
    static bool in_ns(const std::string& ns, std::vector<std::string> args) {
        args.insert(args.begin(), {IP, "netns", "exec", ns});
        return run(args);
    }

    // Runs `body` on a thread inside namespace `ns`.
    static void inside(const std::string& ns, const std::function<void()>& body) {
        // setns moves only the calling thread, so a short-lived thread leaves the test thread
        // where it was. The join below lets bodies capture locals by reference. A body must catch
        // its own exceptions, since one escaping a std::thread ends the process.
        std::thread worker([&] {
            const std::string path = "/run/netns/" + ns;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            // A failed ASSERT returns from this lambda only: the body is skipped, the caller
            // carries on and must check its own result.
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        });
        worker.join();
    }

    // A UDP socket bound in the far namespace.
    int listener(const char* address, int port) {
        // Stays -1 if the namespace could not be entered, so callers see that and a failed bind
        // the same way.
        int fd = -1;
        inside(ns_far, [&] {
            // A socket belongs to the namespace it was created in, so the test thread can poll
            // this one from outside. The caller owns it and closes it.
            fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &at.sin_addr);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
                ::close(fd);
                fd = -1;
            }
        });
        return fd;
    }

    // Whether a datagram sent from the device namespace reaches `fd`; with
    // `mark`, sent as a tunnel sends its own packets.
    bool reaches(int fd, const char* address, int port, unsigned mark = 0) {
        inside(ns_dev, [&] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            // Set before the first send, because the peer rule matches on the packet's mark. Zero
            // leaves the packets unmarked, like an ordinary program's.
            if (mark != 0) ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            ::inet_pton(AF_INET, address, &to.sin_addr);
            // UDP may lose a datagram, so one arrival out of three is enough. The send result is
            // ignored, as only arrival is judged.
            for (int i = 0; i < 3; ++i)
                ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ::close(s);
        });
        pollfd p{fd, POLLIN, 0};
        // A blocked probe waits the full second before it returns false.
        if (::poll(&p, 1, 1000) != 1) return false;
        char buffer[16];
        // Empties the queue, so leftovers from this probe cannot make the next one on the same
        // socket look delivered.
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        return true;
    }

    // The broker .9 and resolver .53 exist on neither end. The broker still has to be given, as
    // the planner returns null rules without one.
    Json rules() const {
        ks::Inputs in;
        in.mode = "required";
        in.routes = {"192.168.243.0/24"};
        in.peers = Json::parse(R"([["192.168.243.2", 51820]])");
        in.broker = {"192.168.243.9"};
        in.resolvers = {"192.168.243.53"};
        in.tunnel_prefix = "qmwg";
        return ks::plan(in)["desired"];
    }

    std::string ns_dev, ns_far;
    bool made_dev = false, made_far = false;
    // As a member this is in place before SetUp and lasts past TearDown. The dry-run test
    // overrides it with a local of its own.
    ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
};

TEST_F(NftNamespaces, ArmReadBackBlockAndDisarm) {
    auto firewall = quillmarsh::os_linux::make_nft_host_firewall({});
    EXPECT_EQ(firewall->kill_switch_capability(), std::make_pair(true, std::string()));
    const int peer = listener("192.168.243.2", 51820);
    const int blocked = listener("192.168.243.3", 51820);
    ASSERT_GE(peer, 0);
    ASSERT_GE(blocked, 0);
    // Proves the path works first, so later failures to arrive can be put down to the rules.
    EXPECT_TRUE(reaches(blocked, "192.168.243.3", 51820));  // nothing loaded yet

    Json first, again;
    inside(ns_dev, [&] {
        // A null fingerprint with available true means the firewall was read and no table was
        // found, unlike available false.
        EXPECT_EQ(firewall->current(true), (Json{{"available", true}, {"fingerprint", nullptr}}));
        firewall->arm_kill_switch(rules());
        first = *firewall->current(true);
        again = *firewall->current(true);
        // The host-policy table is separate and still empty.
        EXPECT_EQ((*firewall->current(false))["fingerprint"], nullptr);
    });
    EXPECT_EQ(first["available"], true);
    // Without this, two null fingerprints would pass the equality check below.
    ASSERT_TRUE(first["fingerprint"].is_string());
    EXPECT_EQ(first, again);  // the fingerprint is stable

    // The peer exception is for the tunnels' own packets, not any program.
    EXPECT_TRUE(reaches(peer, "192.168.243.2", 51820, quillmarsh::os_linux::TUNNEL_FWMARK));
    EXPECT_FALSE(reaches(peer, "192.168.243.2", 51820));
    EXPECT_FALSE(reaches(blocked, "192.168.243.3", 51820));

    // Loading the same rules again replaces the table in one go; a different
    // plan gives a different fingerprint.
    inside(ns_dev, [&] {
        firewall->arm_kill_switch(rules());
        EXPECT_EQ(*firewall->current(true), first);
        Json other = rules();
        other["resolvers"] = Json::array();
        firewall->arm_kill_switch(other);
        EXPECT_NE(*firewall->current(true), first);
    });

    // A refused ruleset changes nothing.
    inside(ns_dev, [&] {
        // The table now holds the plan without resolvers, so the comparison needs a fresh reading,
        // not the earlier one.
        const Json before = *firewall->current(true);
        Json bad = rules();
        // Begins as a valid network and goes on with a second command, so checking only the start
        // of the value would not be enough.
        bad["block"] = Json::array({"192.168.243.0/24; flush ruleset"});
        try {
            firewall->arm_kill_switch(bad);
            ADD_FAILURE() << "accepted a bad rule";
        } catch (const quillmarsh::PolicyRefused& error) {
            EXPECT_FALSE(error.refusals().empty());
        }
        EXPECT_EQ(*firewall->current(true), before);
    });

    inside(ns_dev, [&] {
        // The second call finds no table and still reports success.
        EXPECT_TRUE(firewall->disarm_kill_switch());
        EXPECT_TRUE(firewall->disarm_kill_switch());  // idempotent
        EXPECT_EQ((*firewall->current(true))["fingerprint"], nullptr);
    });
    EXPECT_TRUE(reaches(blocked, "192.168.243.3", 51820));
    ::close(peer);
    ::close(blocked);
}

TEST_F(NftNamespaces, SomeoneElseRemovingTheTableShowsAsDrift) {
    auto firewall = quillmarsh::os_linux::make_nft_host_firewall({});
    Json mark;
    inside(ns_dev, [&] {
        firewall->arm_kill_switch(rules());
        mark = (*firewall->current(true))["fingerprint"];
    });
    // Deletes the table with nft itself, so the firewall object has no part in the change. The
    // recorded fingerprint then meets a null one, which counts as drift.
    ASSERT_TRUE(in_ns(ns_dev, {"/usr/sbin/nft", "delete", "table", "inet",
                               quillmarsh::os_linux::KILL_SWITCH_TABLE}));
    inside(ns_dev, [&] { EXPECT_EQ(ks::drifted(mark, *firewall->current(true)), true); });
}

TEST_F(NftNamespaces, TheGuardKeepsTheHostUntouched) {
    // Declared after the fixture's own setting, so "1" is in force until this test ends.
    ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
    auto firewall = quillmarsh::os_linux::make_nft_host_firewall({});
    inside(ns_dev, [&] {
        EXPECT_THROW(firewall->arm_kill_switch(rules()), quillmarsh::DryRunRefused);
        EXPECT_THROW(firewall->disarm_kill_switch(), quillmarsh::DryRunRefused);
        // Reading does not throw in a dry run, it reports that nothing could be looked at.
        EXPECT_EQ((*firewall->current(true))["available"], false);
    });
    // Asks nft directly, since the firewall object reports itself unavailable here. Listing a
    // table that does not exist fails.
    EXPECT_FALSE(in_ns(ns_dev, {"/usr/sbin/nft", "list", "table", "inet",
                                quillmarsh::os_linux::KILL_SWITCH_TABLE}));
}

}  // namespace
