// The self-check's local stage and app probe inside network namespaces this
// test makes and always removes: what a device without a route, with a
// route, with a listening app and with a closed port really gets. Needs root
// and iproute2; skips without them. No packet leaves the namespaces.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "archive_tools.h"
#include "support/self_check.h"
#include "support/test_support.h"

using quillmarsh::Json;
using quillmarsh::testing::run_command;
using namespace quillmarsh::support;

namespace {

class Netns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        if (run_command("ip -V >/dev/null 2>&1").first != 0) GTEST_SKIP() << "no iproute2";
        name = "qm20-" + std::to_string(::getpid()) + "-" +
               std::to_string(std::random_device{}() % 100000);
        ASSERT_EQ(run_command("ip netns add " + name).first, 0);
        created = true;
        ASSERT_EQ(ip("link set lo up"), 0);
    }
    void TearDown() override {
        if (created) run_command("ip netns delete " + name);
    }
    // A veth pair with both ends in the namespace; 10.99.0.2/24 on qmd0.
    void link_up() {
        ASSERT_EQ(ip("link add qmd0 type veth peer name qmd1"), 0);
        ASSERT_EQ(ip("addr add 10.99.0.2/24 dev qmd0"), 0);
        ASSERT_EQ(ip("link set qmd0 up"), 0);
        ASSERT_EQ(ip("link set qmd1 up"), 0);
    }
    int ip(const std::string& args) {
        return run_command("ip -n " + name + " " + args + " 2>&1").first;
    }
    // Runs `body` on a thread that has joined the namespace; the rest of the
    // process stays where it was.
    void inside(const std::function<void()>& body) {
        std::string failure;
        std::thread([&] {
            const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                failure = "could not join the namespace";
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
            body();
        }).join();
        ASSERT_EQ(failure, "");
    }

    std::string name;
    bool created = false;
};

// A listening socket on the namespace's loopback; the port in `port`.
int listen_on_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
        return -1;
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

TEST_F(Netns, LocalStageFollowsTheDefaultRoute) {
    Json without, with;
    inside([&] { without = check_local(read_default_route()); });
    EXPECT_EQ(without["status"], "fail");
    EXPECT_EQ(without["detail"],
              "This device isn't connected to any network right now. Check your Wi-Fi or network "
              "cable.");

    link_up();
    ASSERT_EQ(ip("route add default via 10.99.0.1"), 0);
    inside([&] { with = check_local(read_default_route()); });
    EXPECT_EQ(with, Json({{"status", "ok"},
                          {"detail", "This device is on a network (10.99.0.1, via qmd0)."}}));
}

TEST_F(Netns, AppProbeDialsListenersAndNamesTheSilentOne) {
    inside([&] {
        int open_port = 0, closed_port = 0;
        const int listener = listen_on_loopback(open_port);
        ASSERT_GE(listener, 0);
        const int spare = listen_on_loopback(closed_port);
        ::close(spare);  // a port nobody listens on any more

        EXPECT_TRUE(default_reach("127.0.0.1", open_port).ok);
        const ProbeResult refused = default_reach("127.0.0.1", closed_port);
        EXPECT_FALSE(refused.ok);
        EXPECT_FALSE(refused.failure.empty());

        const Json apps = {{{"name", "Wiki"}, {"host", "127.0.0.1"}, {"port", open_port}},
                           {{"name", "Broker"}, {"host", "127.0.0.1"}, {"port", closed_port}}};
        const Json none = {{"unreachable", Json::array()}};
        EXPECT_EQ(check_apps(true, true, none, "carrying", apps, Reach{}),
                  Json({{"status", "fail"},
                        {"detail",
                         "Quillmarsh couldn't reach Broker, which you've been given access to."}}));
        ::close(listener);
    });
}

TEST_F(Netns, AConnectionAttemptIsCutAtItsBound) {
    // An address on the link that nobody holds: the attempt is never
    // answered, and never leaves the namespace.
    link_up();
    inside([&] {
        const auto start = std::chrono::steady_clock::now();
        const ProbeResult result = default_reach("10.99.0.50", 443, 0.3);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.failure, "timeout");
        EXPECT_LT(took, std::chrono::milliseconds(1500));
    });
}
