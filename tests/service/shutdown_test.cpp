// Stopping the real service while a request waits on a broker that does not
// answer. The service runs for real (no dry run) inside a network namespace
// this test creates and always removes, beside the broker stand-in: it
// enrols and connects over its Unix socket, bringing a wireguard-go tunnel up
// in that namespace with the kill switch on, then a second connect hangs in
// the broker call and the service is told to stop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "broker_standin/standin_process.h"
#include "ipc/client.h"
#include "platform/posix/command_runner.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;

namespace {

constexpr const char* IP = "/usr/sbin/ip";
constexpr const char* NFT = "/usr/sbin/nft";
constexpr const char* KEY = "pk-shutdown-3307";

bool run(const std::vector<std::string>& args) {
    return quillmarsh::os_posix::run_command(args).ok();
}

class ShutdownTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
        for (const char* tool : {IP, NFT, "/usr/bin/wireguard-go", "/usr/bin/wg"})
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing";
        ns = "qm-stop-" + std::to_string(::getpid());
        ASSERT_TRUE(run({IP, "netns", "add", ns}));
        made = true;
        ASSERT_TRUE(in_ns({IP, "link", "set", "lo", "up"}));
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            quillmarsh::testing::wait_exit(pid, 5s);
        }
        if (standin) inside([&] { standin.reset(); });
        if (made) run({IP, "netns", "del", ns});
    }

    bool in_ns(std::vector<std::string> args) const {
        args.insert(args.begin(), {IP, "netns", "exec", ns});
        return run(args);
    }
    std::string in_ns_output(std::vector<std::string> args) const {
        args.insert(args.begin(), {IP, "netns", "exec", ns});
        return quillmarsh::os_posix::run_command(args).out;
    }
    bool tunnel_present() const {
        return in_ns_output({IP, "-o", "link", "show"}).find("qmwg") != std::string::npos;
    }
    bool kill_switch_present() const {
        return in_ns({NFT, "list", "table", "inet", "qm_killswitch"});
    }

    // Runs `body` on a thread inside the namespace: sockets it opens and
    // processes it starts live there.
    void inside(const std::function<void()>& body) const {
        std::thread worker([&] {
            const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
            ::close(fd);
            body();
        });
        worker.join();
    }

    pid_t start_service() {
        const std::vector<std::string> env = {
            "QUILLMARSH_AGENT_CONFIG_DIR=" + (dir / "etc").string(),
            "QUILLMARSH_AGENT_STATE_DIR=" + (dir / "state").string(),
            "QUILLMARSH_AGENT_LOG_DIR=" + (dir / "log").string(),
            "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir / "run").string(),
            "HOME=" + (dir / "home").string(),
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
        };
        return quillmarsh::testing::spawn_process(QM_SERVICE_BINARY, {}, env, "/dev/null",
                                                  "/dev/null", dir / "stderr.txt");
    }

    int connect_requests() const {
        int n = 0;
        for (const auto& request : standin->requests())
            if (request["path"].get<std::string>().find("/connect") != std::string::npos) ++n;
        return n;
    }

    TempDir dir;
    std::string ns;
    bool made = false;
    pid_t pid = -1;
    std::unique_ptr<quillmarsh::testing::StandinProcess> standin;
};

}  // namespace

TEST_F(ShutdownTest, StoppingWithAConnectHeldInTheBrokerExitsCleanlyAndLeavesNothingUp) {
    inside([&] {
        try {
            quillmarsh::testing::StandinOptions options;
            options.provisioning_key = KEY;
            standin = std::make_unique<quillmarsh::testing::StandinProcess>(options);
            fs::create_directories(dir / "etc");
            quillmarsh::testing::write_text(dir / "etc" / "base.json",
                                            Json{{"broker_url", standin->url()},
                                                 {"pinned_broker_spki", standin->pin()},
                                                 {"verify_tls", false},
                                                 {"kill_switch", true}}
                                                .dump());
            pid = start_service();
            const std::string socket = (dir / "run" / "agent.sock").string();
            const quillmarsh::ipc::IpcClient client(socket, 60s);
            // The socket's file appears at bind, a moment before the service
            // listens on it: it is up once it answers.
            const auto up_by = std::chrono::steady_clock::now() + 20s;
            bool answering = false;
            while (!answering && std::chrono::steady_clock::now() < up_by) {
                try {
                    client.request("get_status");
                    answering = true;
                } catch (const quillmarsh::ipc::IpcUnavailable&) {
                    std::this_thread::sleep_for(50ms);
                }
            }
            ASSERT_TRUE(answering) << read_text(dir / "stderr.txt");
            const Json enrolled = client.request(
                "enroll", Json{{"provisioning_key", KEY}, {"user_principal", "ana@example.com"}});
            const std::string device = enrolled["device_uuid"].get<std::string>();
            const Json connected = client.request("connect");
            ASSERT_EQ(connected["state"], "connected") << connected.dump();
            ASSERT_TRUE(tunnel_present());

            // The next connect waits on a broker that does not answer.
            standin->script(Json{{"path", "/api/v1/devices/" + device + "/connect"},
                                 {"hang_seconds", 120},
                                 {"times", -1}});
            const int before = connect_requests();
            auto held = std::async(std::launch::async, [&] {
                try {
                    return client.request("connect").dump();
                } catch (const std::exception& error) {
                    return std::string(error.what());
                }
            });
            const auto hung_by = std::chrono::steady_clock::now() + 20s;
            while (connect_requests() == before && std::chrono::steady_clock::now() < hung_by)
                std::this_thread::sleep_for(50ms);
            ASSERT_GT(connect_requests(), before);

            const auto stopped_at = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
            const int status = quillmarsh::testing::wait_exit(pid, 30s);
            const auto took = std::chrono::steady_clock::now() - stopped_at;
            pid = -1;
            EXPECT_EQ(status, 0) << read_text(dir / "stderr.txt");
            // Well inside the broker's 20 s timeout: the call was abandoned.
            EXPECT_LT(took, 10s);
            // The held request got an answer or a closed connection, not a hang.
            EXPECT_EQ(held.wait_for(5s), std::future_status::ready);

            EXPECT_FALSE(tunnel_present()) << in_ns_output({IP, "-o", "link", "show"});
            EXPECT_FALSE(kill_switch_present());
            EXPECT_FALSE(fs::exists(socket));
            const std::string err = read_text(dir / "stderr.txt");
            EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
            const std::string misc = read_text(dir / "log" / "misc.log");
            EXPECT_EQ(misc.find("outlived the stop"), std::string::npos) << misc;
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what() << "\n" << read_text(dir / "stderr.txt");
        }
    });
}
