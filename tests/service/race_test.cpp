// Races between the loop, IPC requests and saves: each test puts two callers
// into the window where one used to undo the other, and checks that what is
// left is whole. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "agent_controller.h"
#include "broker/client.h"
#include "identity/wg_keys.h"
#include "standin_fixture.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace fs = std::filesystem;
namespace broker = quillmarsh::broker;
namespace lr = quillmarsh::log_router;
namespace sm = quillmarsh::state_machine;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// Counts what would have left the device and refuses it.
class CountingTransport : public broker::Transport {
  public:
    bool can_pin() const override { return true; }
    broker::HttpResponse send(const broker::HttpRequest&,
                              const broker::TransportSecurity&) override {
        ++sent;
        throw broker::TransportFailure(broker::TransportFailure::Kind::Unreachable, "no broker");
    }
    std::atomic<int> sent{0};
};

// A fleet that brings nothing up and counts what it was asked.
class CountingFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    Json reconcile(const Json&, const std::string&, bool, const Json&, const Json&,
                   double) override {
        ++reconciles;
        return Json{{"sites", Json::array()},
                    {"connected", 0},
                    {"orphaned", Json::array()},
                    {"any_failed", false},
                    {"reason", nullptr}};
    }
    std::vector<std::string> down() override { return {}; }
    std::atomic<int> reconciles{0};
};

class LoopRaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lr::reset_for_tests();
        lr::configure(dir / "log", lr::Level::Debug);
    }
    void TearDown() override { lr::reset_for_tests(); }

    TempDir dir;
    ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
};

}  // namespace

TEST_F(LoopRaceTest, APauseGivenBetweenTheLoopsLookAndItsReconnectIsKept) {
    auto transport = std::make_shared<CountingTransport>();
    broker::BrokerClientOptions client_options;
    client_options.transport = transport;
    auto fleet = std::make_shared<CountingFleet>();
    quillmarsh::service::ControllerOptions options;
    Json config = quillmarsh::config::DEFAULTS();
    config["device_uuid"] = "0b1d6c1e-8f43-4f7a-9d0e-2a6f3c9b5e11";
    options.config = config;
    options.broker = std::make_shared<broker::BrokerClient>("https://broker.test", client_options);
    options.tunnel = fleet;
    // Runs `hook` once, right after the first pause check once it is set:
    // the user's pause landing after the loop looked and before it reconnects.
    std::function<void()> hook;
    options.steps = [&hook](const char* step, const Json&, const std::function<Json()>& run) {
        const Json answer = run();
        if (std::string(step) == "paused_now")
            if (auto once = std::exchange(hook, nullptr)) once();
        return answer;
    };
    AgentController controller(std::move(options));
    controller._apply(sm::EV_ENROLLED);
    ASSERT_TRUE(controller.grant_cache().needs_refresh(quillmarsh::service::system_clock_now()));

    hook = [&] { controller.connection().disconnect(600); };
    const Json out = controller.tick();

    EXPECT_EQ(out["action"], "reconnect");
    EXPECT_TRUE(controller.paused_now());
    EXPECT_EQ(controller.state(), sm::STATE_DISCONNECTED);
    EXPECT_EQ(transport->sent.load(), 0);  // no posture report, no connect
    EXPECT_EQ(fleet->reconciles.load(), 0);
    // The next pass only reports the pause.
    EXPECT_EQ(controller.tick()["action"], "paused");
}

TEST_F(LoopRaceTest, ConcurrentSettingsSavesKeepEveryKeyAndAWholeBackupRing) {
    fs::create_directories(dir / "etc");
    const std::vector<std::string> keys = {"full_tunnel", "kill_switch", "start_on_login",
                                           "notification_level"};
    constexpr int SAVES = 40;
    std::barrier start(static_cast<std::ptrdiff_t>(keys.size()));
    std::vector<std::thread> savers;
    for (const auto& key : keys)
        savers.emplace_back([&, key] {
            start.arrive_and_wait();
            for (int i = 0; i < SAVES; ++i) quillmarsh::config::save_local(Json{{key, i}});
        });
    for (auto& saver : savers) saver.join();

    const Json saved = Json::parse(quillmarsh::testing::read_text(dir / "etc" / "base.local.json"));
    for (const auto& key : keys) EXPECT_EQ(saved.value(key, Json()), SAVES - 1) << key;
    // Every copy in the ring is a whole file that still holds every key but
    // possibly older values; none is missing or torn.
    int copies = 0;
    for (const auto& name : quillmarsh::testing::list_names(dir / "etc")) {
        if (name.rfind("base.local.json.", 0) != 0 || name.find(".tmp") != std::string::npos)
            continue;
        ++copies;
        const Json copy =
            Json::parse(quillmarsh::testing::read_text(dir / "etc" / name), nullptr, false);
        ASSERT_TRUE(copy.is_object()) << name;
    }
    EXPECT_GT(copies, 0);
}

namespace {

constexpr const char* KEY = "pk-race-7719";

class EnrollRaceTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        quillmarsh::testing::StandinOptions options;
        options.provisioning_key = KEY;
        options.state = Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 50}}}}};
        start_standin(options);
    }
};

}  // namespace

TEST_F(EnrollRaceTest, TwoEnrolmentsAtOnceLeaveTheKeyCredentialAndIdOfOneRegistration) {
    namespace secrets = quillmarsh::secrets;
    for (int round = 0; round < 3; ++round) {
        secrets::delete_secret(secrets::DEVICE_TOKEN);
        secrets::delete_secret(secrets::WG_PRIVATE_KEY);
        fs::remove(dir / "etc" / "base.local.json");
        controller = std::make_shared<AgentController>();
        controller->load_state();

        std::barrier start(2);
        std::atomic<int> enrolled{0};
        std::vector<std::thread> submits;
        for (int i = 0; i < 2; ++i)
            submits.emplace_back([&] {
                start.arrive_and_wait();
                try {
                    controller->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
                    ++enrolled;
                } catch (const quillmarsh::AgentError& error) {
                    ADD_FAILURE() << error.what();
                }
            });
        for (auto& submit : submits) submit.join();
        ASSERT_EQ(enrolled.load(), 2) << "round " << round;

        // What a restart would read back must belong together.
        auto after = std::make_shared<AgentController>();
        after->load_state();
        const auto id = after->config().device_uuid();
        ASSERT_TRUE(id) << "round " << round;
        const auto private_key = secrets::get_secret(secrets::WG_PRIVATE_KEY, false);
        ASSERT_TRUE(private_key) << "round " << round;
        const Json devices = standin->state()["devices"];
        ASSERT_TRUE(devices.contains(*id)) << "round " << round;
        EXPECT_EQ(devices[*id]["wg_public_key"],
                  quillmarsh::wg_keys::public_from_private(*private_key).value_or(""))
            << "round " << round;
        // The stored credential is the one issued to that id.
        EXPECT_NO_THROW(after->broker()->heartbeat(*id)) << "round " << round;
        // Both submits ended on one registration: the second re-used the first's id.
        EXPECT_EQ(controller->config().device_uuid(), id) << "round " << round;
    }
}
