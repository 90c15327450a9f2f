// East-west reporting through real connect and heartbeat answers from the
// broker stand-in (over TLS with its pin, the real credential store: root).
// The socket table is a fake that counts its reads, so each test can prove
// when the device read nothing.
#include <gtest/gtest.h>

#include <chrono>

#include "agent_controller.h"
#include "broker/protocol.h"
#include "fake_flows.h"
#include "platform/platform_dispatch.h"
#include "service/standin_fixture.h"

using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::FakeFlows;
using quillmarsh::testing::StandinOptions;
namespace pd = quillmarsh::platform_dispatch;

namespace {

constexpr const char* KEY = "pk-flows-3301";
constexpr const char* NOTICE = "Your IT team records this device's internal connections today.";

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

class FlowReportTest : public quillmarsh::testing::StandinControllerTest {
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
    // Enrolled and checked, not yet connected.
    std::shared_ptr<AgentController> enrolled() {
        quillmarsh::service::ControllerOptions options;
        options.tunnel = std::make_shared<QuietFleet>();
        options.names = std::make_shared<quillmarsh::host_resolution::HostResolver>(
            [](const std::string&) { return std::vector<std::string>{}; });
        options.clock = [this] { return real_now() + skew; };
        controller = std::make_shared<AgentController>(std::move(options));
        controller->load_state();
        controller->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        controller->broker()->report_posture(*controller->config().device_uuid(),
                                             Json{{"disk_encrypted", true}});
        return controller;
    }
    void open_window(Json extra = Json::object()) {
        Json body = {{"device_id", *controller->config().device_uuid()},
                     {"window_id", "w-7"},
                     {"user_notice", NOTICE},
                     {"max_records_per_report", 500},
                     {"report_interval_seconds", 60}};
        for (auto& [key, value] : extra.items()) body[key] = value;
        standin->admin("POST", "/admin/flow-window", body);
    }
    std::string submit_path() {
        return quillmarsh::broker::flow_submit_path(*controller->config().device_uuid(), "w-7");
    }
    Json reports() { return standin->state()["flow_reports"]; }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    double skew = 0;  // seconds added to the real clock
    std::shared_ptr<FakeFlows> backend =
        std::make_shared<FakeFlows>(quillmarsh::testing::office_snapshot());
    pd::ScopedBackendOverride installed{pd::BackendKind::Flows, backend};
};

}  // namespace

TEST_F(FlowReportTest, AWindowFromConnectIsReportedOnItsIntervalAndClosedByAHeartbeat) {
    auto c = enrolled();
    // No window: ticks read nothing.
    ASSERT_EQ(c->connect()["state"], "connected");
    c->tick();
    c->tick();
    EXPECT_EQ(backend->calls.load(), 0);
    EXPECT_EQ(to_json(c->status())["flow_reporting_notice"], nullptr);

    open_window();
    c->connect();
    EXPECT_EQ(to_json(c->status())["flow_reporting_notice"], NOTICE);
    EXPECT_EQ(backend->calls.load(), 0);  // adoption reads nothing

    // The first report goes at once, on the next beat.
    EXPECT_EQ(c->tick()["action"], "heartbeat");
    ASSERT_EQ(reports().size(), 1u);
    const Json body = reports()[0]["body"];
    EXPECT_EQ(body["window_id"], "w-7");
    ASSERT_EQ(body["records"].size(), 4u) << body.dump(1);
    EXPECT_EQ(body["records"][0]["destination"], "10.1.2.3:443");
    EXPECT_EQ(body["records"][0]["app"], "curl");
    EXPECT_EQ(body["records"][1]["destination"], "[fd00::7]:8443");
    EXPECT_EQ(body.dump().find("/home/"), std::string::npos);
    EXPECT_EQ(body.dump().find("8.8.8.8"), std::string::npos);

    // The same window on every beat: refreshed, one opened line, one ledger;
    // within the interval the beat only observes.
    const Json observed = c->flow_collector().report();
    EXPECT_EQ(observed["action"], "observed");
    EXPECT_EQ(observed["out_of_scope"], 2);
    c->tick();
    EXPECT_EQ(reports().size(), 1u);
    EXPECT_EQ(count(logs(), "east-west flow reporting opened by admin@standin.test"), 1u);
    skew = 61;
    const Json sent = c->flow_collector().report();
    EXPECT_EQ(sent["action"], "reported");
    EXPECT_EQ(sent["records"], 4);
    EXPECT_EQ(sent["accepted"], 4);
    ASSERT_EQ(reports().size(), 2u);
    // Settled, then seen on the beats in between: the conversations come
    // back with only what was observed since.
    EXPECT_EQ(reports()[1]["body"]["records"][0]["observations"], 3);

    // A heartbeat without the window ends it; nothing is read after that.
    standin->admin("DELETE", "/admin/flow-window?device_id=" + *c->config().device_uuid());
    EXPECT_EQ(c->tick()["action"], "heartbeat");
    EXPECT_NE(logs().find("east-west flow reporting ended (the operator closed it): window w-7"),
              std::string::npos);
    EXPECT_EQ(to_json(c->status())["flow_reporting_notice"], nullptr);
    const int reads = backend->calls.load();
    skew = 200;
    c->tick();
    EXPECT_EQ(c->flow_collector().report(), nullptr);
    EXPECT_EQ(backend->calls.load(), reads);
}

TEST_F(FlowReportTest, RefusalsDeferralsAndTheCloudEndingTheWindow) {
    auto c = enrolled();
    open_window();
    c->connect();

    // A failure that is no refusal: retried on the very next tick.
    standin->script(Json{{"path", submit_path()}, {"status", 503}, {"times", 1}});
    EXPECT_EQ(c->flow_collector().report()["action"], "deferred");
    EXPECT_NE(logs().find("could not send a flow report"), std::string::npos);
    EXPECT_TRUE(reports().empty());
    EXPECT_EQ(c->flow_collector().report()["action"], "reported");
    ASSERT_EQ(reports().size(), 1u);

    // Over the cloud's cap: a full interval passes, and the next report offers
    // half as many records.
    skew = 61;
    standin->script(Json{{"path", submit_path()}, {"status", 400}, {"times", 1}});
    const Json refused = c->flow_collector().report();
    EXPECT_EQ(refused, (Json{{"action", "refused"}, {"records", 4}}));
    EXPECT_NE(logs().find("the cloud refused a flow report of 4 records"), std::string::npos);
    EXPECT_EQ(c->flow_collector().report()["action"], "observed");
    skew = 122;
    const Json smaller = c->flow_collector().report();
    EXPECT_EQ(smaller["action"], "reported");
    EXPECT_EQ(smaller["records"], 2);

    // The cloud no longer knows the window: it ends here, and nothing more is
    // read until a new one arrives.
    standin->admin("DELETE", "/admin/flow-window?device_id=" + *c->config().device_uuid());
    skew = 300;
    EXPECT_EQ(c->flow_collector().report()["action"], "window closed by the cloud");
    EXPECT_NE(logs().find("east-west flow reporting ended (the cloud no longer recognises it: "
                          "There's no open flow window with that id.): window w-7"),
              std::string::npos);
    const int reads = backend->calls.load();
    EXPECT_EQ(c->flow_collector().report(), nullptr);
    EXPECT_EQ(backend->calls.load(), reads);
    EXPECT_EQ(to_json(c->status())["flow_reporting_notice"], nullptr);
}

TEST_F(FlowReportTest, RecordsTheCloudCallsOutOfScopeAreAFaultOfOurFilter) {
    auto c = enrolled();
    // This organisation's east-west scope is narrower than the private ranges.
    standin->admin("POST", "/admin/config", Json{{"flow_scope", {"10.1.0.0/16"}}});
    open_window();
    c->connect();
    const Json sent = c->flow_collector().report();
    EXPECT_EQ(sent["action"], "reported");
    EXPECT_EQ(sent["accepted"], 2);
    EXPECT_EQ(sent["cloud_out_of_scope"], 2);
    EXPECT_NE(logs().find("the cloud discarded 2 flow record(s) as outside the east-west scope; "
                          "this agent's own filter let them leave the device"),
              std::string::npos);
}

TEST_F(FlowReportTest, AWindowWithoutAnExpiryEndsOnTheNextTick) {
    auto c = enrolled();
    open_window(Json{{"expires_at", nullptr}});
    c->connect();
    EXPECT_EQ(to_json(c->status())["flow_reporting_notice"], nullptr);
    c->flow_collector().expire();
    EXPECT_NE(logs().find("ended (its window ran out): window w-7"), std::string::npos);
    EXPECT_EQ(backend->calls.load(), 0);
}
