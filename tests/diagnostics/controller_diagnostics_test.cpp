// The controller's support surface: an operator's remote diagnostics through
// real heartbeats from the broker stand-in (over TLS with its pin, the real
// credential store: root), and the IPC-facing operations on their own.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>

#include <chrono>
#include <set>

#include "agent_controller.h"
#include "archive_tools.h"
#include "broker/protocol.h"
#include "service/standin_fixture.h"
#include "support/bundle.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace fs = std::filesystem;
using quillmarsh::AgentError;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::StandinOptions;
namespace lr = quillmarsh::log_router;

namespace {

constexpr const char* KEY = "pk-diagnostics-8812";

// Brings nothing up: the support surface only reads the fleet.
class QuietFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    Json reconcile(const Json& grant, const std::string&, bool, const Json&, const Json&,
                   double) override {
        Json sites = Json::array();
        for (const auto& site : grant.value("sites", Json::array()))
            sites.push_back(Json{{"site_id", site["site_id"]}, {"state", "connected"}});
        return Json{{"sites", sites},
                    {"connected", sites.size()},
                    {"orphaned", Json::array()},
                    {"any_failed", false},
                    {"reason", nullptr}};
    }
    std::vector<std::string> down() override { return {}; }
};

double real_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string iso(double epoch) {
    return quillmarsh::broker::format_utc_time(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(epoch))));
}

class RemoteDiagnosticsTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        options.state =
            Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}}, {"grant", Json::parse(R"({
                 "connectable": true, "home_site_id": "hq", "assigned_client_ip": "100.64.0.2/32",
                 "sites": [{"site_id": "hq", "name": "Head office", "target_host": "127.0.0.1",
                            "target_port": 51820, "connectable": true,
                            "server_public_key": "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo="}],
                 "allowed_apps": []})")}};
        start_standin(options);
    }
    // A fresh controller on the sandbox, its clock at `clock`.
    std::shared_ptr<AgentController> make() {
        quillmarsh::service::ControllerOptions options;
        options.tunnel = std::make_shared<QuietFleet>();
        options.names = std::make_shared<quillmarsh::host_resolution::HostResolver>(
            [](const std::string&) { return std::vector<std::string>{}; });
        options.clock = [this] { return clock; };
        controller = std::make_shared<AgentController>(std::move(options));
        controller->load_state();
        return controller;
    }
    std::shared_ptr<AgentController> connected() {
        auto c = make();
        c->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        c->broker()->report_posture(*c->config().device_uuid(), Json{{"disk_encrypted", true}});
        EXPECT_EQ(c->connect()["state"], "connected");
        return c;
    }
    void serve(const Json& diagnostics) {
        standin->admin(
            "POST", "/admin/diagnostics",
            Json{{"device_id", *controller->config().device_uuid()}, {"diagnostics", diagnostics}});
    }
    Json verbose_until(double deadline) {
        return Json{{"enabled", true},
                    {"expires_at", iso(deadline)},
                    {"user_notice", "Your IT team turned on detailed logging until noon."},
                    {"requested_by", "ops@example.com"}};
    }
    Json tail_request(const std::string& id) {
        return Json{{"request_id", id},
                    {"subsystem", "misc"},
                    {"max_lines", 50},
                    {"submit_path", quillmarsh::broker::log_tail_submit_path(
                                        *controller->config().device_uuid(), id)}};
    }
    Json tails() { return standin->state()["log_tails"]; }
    std::string saved_level() { return quillmarsh::config::load()["log_level"].get<std::string>(); }

    double clock = real_now();
};

}  // namespace

TEST_F(RemoteDiagnosticsTest, VerboseLoggingIsRaisedAndEndsAtItsDeadlineWithoutTheBroker) {
    auto c = connected();
    serve(Json{{"debug_logging", verbose_until(clock + 120)}});
    EXPECT_EQ(c->tick()["action"], "heartbeat");
    EXPECT_EQ(lr::service_level("tunnel"), lr::Level::Debug);
    EXPECT_EQ(saved_level(), "DEBUG");
    EXPECT_EQ(to_json(c->status())["debug_logging_notice"],
              "Your IT team turned on detailed logging until noon.");
    EXPECT_NE(logs().find("verbose logging turned on remotely by ops@example.com until"),
              std::string::npos);

    // The broker goes away; the device's own clock still ends the window.
    standin->stop();
    clock += 60;
    c->tick();
    EXPECT_EQ(lr::service_level("tunnel"), lr::Level::Debug);
    clock += 61;
    EXPECT_TRUE(
        to_json(c->status())["debug_logging_notice"].is_null());  // lapsed, even before a pass
    c->tick();
    EXPECT_EQ(lr::service_level("tunnel"), lr::Level::Info);
    EXPECT_EQ(saved_level(), "INFO");
    EXPECT_NE(logs().find("verbose logging override ended: its window ran out"), std::string::npos);
}

TEST_F(RemoteDiagnosticsTest, AUsersOwnChoiceSurvivesAndAMissingDocumentWithdraws) {
    auto c = connected();
    c->diagnostics_support().set_debug_logging(true);
    serve(Json{{"debug_logging", verbose_until(clock + 600)}});
    c->tick();
    serve(nullptr);  // the next beat carries no diagnostics document
    c->tick();
    EXPECT_NE(logs().find("verbose logging override ended: the operator turned it off"),
              std::string::npos);
    EXPECT_EQ(lr::service_level("misc"), lr::Level::Debug);
    EXPECT_EQ(saved_level(), "DEBUG");
}

TEST_F(RemoteDiagnosticsTest, ARestartDuringTheWindowStillEndsIt) {
    auto c = connected();
    serve(Json{{"debug_logging", verbose_until(clock + 120)}});
    c->tick();
    ASSERT_EQ(saved_level(), "DEBUG");
    standin->stop();
    controller.reset();

    // A new process after the deadline: the saved level is not left raised.
    clock += 300;
    auto restarted = make();
    restarted->tick();
    EXPECT_EQ(saved_level(), "INFO");
    EXPECT_EQ(lr::service_level("broker"), lr::Level::Info);
}

TEST_F(RemoteDiagnosticsTest, EachTailRequestIsAnsweredOnceRedactedAndRetriedAfterAFailedPost) {
    auto c = connected();
    const auto token = quillmarsh::secrets::get_secret("device_token", false);
    ASSERT_TRUE(token);
    lr::get_logger("misc", "faulty")->error("leaked {} here", *token);
    lr::flush_all();

    serve(Json{{"log_tail_request", tail_request("rq-1")}});
    c->tick();
    ASSERT_EQ(tails().size(), 1u);
    const Json body = tails()[0]["body"];
    EXPECT_EQ(body["request_id"], "rq-1");
    EXPECT_EQ(body.dump().find(*token), std::string::npos);
    EXPECT_NE(body.dump().find("leaked [redacted] here"), std::string::npos);
    EXPECT_FALSE(body["truncated"].get<bool>());

    // The same request on two more beats: not answered again.
    for (int beat = 0; beat < 2; ++beat) {
        serve(Json{{"log_tail_request", tail_request("rq-1")}});
        c->tick();
    }
    EXPECT_EQ(tails().size(), 1u);

    // A failed post leaves the request unanswered; the next beat tries again.
    standin->script(
        Json{{"path", quillmarsh::broker::log_tail_submit_path(*c->config().device_uuid(), "rq-2")},
             {"status", 500},
             {"times", 1}});
    serve(Json{{"log_tail_request", tail_request("rq-2")}});
    c->tick();
    EXPECT_EQ(tails().size(), 1u);
    EXPECT_NE(logs().find("could not send the misc log tail"), std::string::npos);
    c->tick();
    ASSERT_EQ(tails().size(), 2u);
    EXPECT_EQ(tails()[1]["request_id"], "rq-2");

    // An unreadable log is an error, never zero lines.
    Json ui = tail_request("rq-3");
    ui["subsystem"] = "ui";
    serve(Json{{"log_tail_request", ui}});
    c->tick();
    ASSERT_EQ(tails().size(), 3u);
    EXPECT_FALSE(tails()[2]["body"].contains("lines"));
    EXPECT_TRUE(tails()[2]["body"]["error"].is_string());
}

TEST_F(RemoteDiagnosticsTest, ATailRequestRidingConnectIsAnsweredAfterTheLock) {
    auto c = connected();
    serve(Json{{"log_tail_request", tail_request("rq-c")}});
    c->connect();
    ASSERT_EQ(tails().size(), 1u);
    EXPECT_EQ(tails()[0]["request_id"], "rq-c");
}

TEST_F(RemoteDiagnosticsTest, SelfCheckAgreesWithWhatTheServiceKnows) {
    auto c = connected();
    Json answer = c->diagnostics();
    EXPECT_EQ(answer["results"]["broker"]["status"], "ok");
    // The stand-in is addressed by number: no name to look up.
    EXPECT_EQ(answer["results"]["dns"]["status"], "unchecked");
    EXPECT_EQ(answer["enrolled"], true);
    EXPECT_EQ(answer["state"], "connected");
    for (const char* key : {"results", "platform", "guard", "secure_store", "broker_url",
                            "enrolled", "state", "tunnel", "kill_switch"})
        EXPECT_TRUE(answer.contains(key)) << key;

    standin->stop();
    c->tick();  // the beat fails: the last contact failed
    answer = c->diagnostics();
    EXPECT_EQ(answer["results"]["broker"]["status"], "fail");
}

// --- without the broker -------------------------------------------------------

class SupportSurfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lr::reset_for_tests();
        lr::configure(dir / "log", lr::Level::Info);
        quillmarsh::service::ControllerOptions options;
        options.config = Json{{"broker_url", "https://ops:hunter2@broker.example"},
                              {"log_level", "INFO"},
                              {"pinned_broker_spki", "PIN-VALUE-0123456789"}};
        options.tunnel = std::make_shared<QuietFleet>();
        options.clock = [] { return 1'800'000'000.0; };
        controller = std::make_unique<AgentController>(std::move(options));
    }
    void TearDown() override {
        controller.reset();
        lr::reset_for_tests();
    }
    std::string reason_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const AgentError& error) {
            return error.reason();
        }
        return "(no error)";
    }

    quillmarsh::testing::TempDir dir;
    quillmarsh::testing::ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR",
                                              (dir / "etc").string()};
    quillmarsh::testing::ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR",
                                             (dir / "state").string()};
    quillmarsh::testing::ScopedEnv token_env{"QUILLMARSH_AGENT_DEVICE_TOKEN", "dt-secret-value-42"};
    std::unique_ptr<AgentController> controller;
};

TEST_F(SupportSurfaceTest, LogTails) {
    EXPECT_EQ(reason_of([&] { controller->diagnostics_support().log_tail("nonsense", 10); }),
              "That log doesn't exist.");
    EXPECT_EQ(reason_of([&] { controller->diagnostics_support().log_tail("ui", 10); }),
              "Quillmarsh's window keeps its own log, under your user account rather than with "
              "the service's. The Logs tab reads it directly.");
    // Nothing logged there yet: an empty list, never a failure.
    fs::remove(dir / "log" / "flows.log");
    EXPECT_EQ(controller->diagnostics_support().log_tail("flows", 10)["lines"], Json::array());

    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    text += "the token dt-secret-value-42 leaked\n";
    quillmarsh::testing::write_text(dir / "log" / "posture.log", text);
    const Json tail = controller->diagnostics_support().log_tail("posture", 0);
    ASSERT_EQ(tail["lines"].size(), 200u);  // 0 asks for the default
    EXPECT_EQ(tail["lines"].back(), "the token [redacted] leaked");
    EXPECT_EQ(tail["path"], (dir / "log" / "posture.log").string());
    EXPECT_EQ(controller->diagnostics_support().log_tail("posture", 1'000'000)["lines"].size(),
              2000u);
}

TEST_F(SupportSurfaceTest, ADebugWindowEndsByItselfAlsoAfterARestart) {
    auto at = std::make_shared<std::atomic<double>>(1'800'000'000.0);
    const auto make = [&] {
        quillmarsh::service::ControllerOptions options;
        options.config = Json{{"log_level", "INFO"}};
        options.tunnel = std::make_shared<QuietFleet>();
        options.clock = [at] { return at->load(); };
        return std::make_unique<AgentController>(std::move(options));
    };
    auto first = make();
    EXPECT_EQ(first->diagnostics_support().set_debug_logging(true, 30),
              Json({{"debug", true}, {"log_level", "DEBUG"}, {"until", 1'800'001'800.0}}));
    *at = 1'800'001'799.0;
    first->diagnostics_support().expire();
    EXPECT_EQ(lr::service_level("flows"), lr::Level::Debug);  // not yet

    // A restart inside the window still ends it.
    first.reset();
    auto second = make();
    *at = 1'800'001'800.0;
    second->diagnostics_support().expire();
    EXPECT_EQ(lr::service_level("flows"), lr::Level::Info);
    EXPECT_EQ(quillmarsh::config::load()["log_level"], "INFO");

    // A plain choice replaces a window: nothing ends it later.
    EXPECT_EQ(second->diagnostics_support().set_debug_logging(true, 5)["until"], 1'800'002'100.0);
    EXPECT_EQ(second->diagnostics_support().set_debug_logging(true)["until"], nullptr);
    *at = 1'900'000'000.0;
    second->diagnostics_support().expire();
    EXPECT_EQ(lr::service_level("flows"), lr::Level::Debug);
}

TEST_F(SupportSurfaceTest, UiLinesAreReplacedAndTheDebugSwitchIsSaved) {
    EXPECT_EQ(controller->diagnostics_support().report_ui_log({"a", "b", "c"})["lines"], 3);
    EXPECT_EQ(controller->diagnostics_support().report_ui_log({"d"}),
              Json({{"accepted", true}, {"lines", 1}}));
    const Json built = controller->diagnostics_support().build_support_bundle(false);
    EXPECT_EQ(quillmarsh::testing::member_text(built["path"].get<std::string>(), "logs/ui.log"),
              "d");

    EXPECT_EQ(controller->diagnostics_support().set_debug_logging(true),
              Json({{"debug", true}, {"log_level", "DEBUG"}, {"until", nullptr}}));
    EXPECT_EQ(lr::service_level("flows"), lr::Level::Debug);
    EXPECT_EQ(quillmarsh::config::load()["log_level"], "DEBUG");
    EXPECT_EQ(controller->diagnostics_support().set_debug_logging(false)["log_level"], "INFO");
    EXPECT_EQ(lr::service_level("flows"), lr::Level::Info);
}

TEST_F(SupportSurfaceTest, BundlesGetDistinctNamesAndTheFolderStaysBounded) {
    std::set<std::string> paths;
    std::string last;
    for (int i = 0; i < 14; ++i) {
        last = controller->diagnostics_support().build_support_bundle(false)["path"];
        paths.insert(last);
    }
    // The clock stands still: fourteen bundles in one second.
    EXPECT_EQ(paths.size(), 14u);
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(dir / "state" / "support")) {
        EXPECT_EQ((fs::status(entry).permissions() & fs::perms::others_all), fs::perms::none);
        ++kept;
    }
    EXPECT_EQ(kept, 10u);

    const std::string bytes = quillmarsh::testing::unzipped_bytes(last);
    EXPECT_EQ(bytes.find("dt-secret-value-42"), std::string::npos);
    EXPECT_EQ(bytes.find("PIN-VALUE-0123456789"), std::string::npos);
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos);
    EXPECT_EQ(controller->diagnostics()["broker_url"], "https://broker.example");
}

TEST_F(SupportSurfaceTest, AnUnenrolledUploadLeavesTheBundleAndSaysWhere) {
    std::string reason =
        reason_of([&] { controller->diagnostics_support().upload_support_bundle(false); });
    const auto at = reason.find("They're saved at ");
    ASSERT_NE(at, std::string::npos) << reason;
    const std::string path = reason.substr(at + 17, reason.find(" -- support") - (at + 17));
    EXPECT_TRUE(fs::exists(path)) << path;
}
