/*
 * Runs single passes of the controller's loop with a step recorder standing in for the work around
 * them. A test sets the recorder's answers, brings the controller into a state by applying events,
 * then calls tick() and checks the returned action, the recorded steps and the state left behind.
 * The recorder and the controller live as long as one test, so steps recorded while enrolling
 * still count in later checks. The last test skips the pass and feeds heartbeat answers straight
 * to the controller, reading its log to see what was reported.
 */
#include <gtest/gtest.h>

#include "step_recorder.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/errors.h"
#include "utils/log_router.h"

using quillmarsh::Json;
using quillmarsh::testing::StepRecorder;
namespace service = quillmarsh::service;
namespace sm = quillmarsh::state_machine;
namespace lr = quillmarsh::log_router;

namespace {

// Members are built in declaration order, and that order matters: the recorder must exist before
// it can make the controller, and the plain reference needs the owner it points into. All of them
// are built before SetUp runs.
class TickTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lr::reset_for_tests();
        lr::configure(dir / "log", lr::Level::Debug);
        // Without this the recorder answers the tick step itself with an idle action and the pass
        // never runs. Setting it after the controller was made is fine, because the hook reads the
        // flag on each call.
        steps->real_tick = true;
    }
    void TearDown() override { lr::reset_for_tests(); }
    // Enrolling also drops the tunnel, which leaves a recorded step before the pass under test
    // begins.
    void enrol() { controller._apply(sm::EV_ENROLLED); }
    std::string misc() {
        // Flushed first, so that lines still waiting to be written are in the file when it is
        // read.
        lr::flush_all();
        return quillmarsh::testing::read_text(dir / "log" / "misc.log");
    }
    quillmarsh::testing::TempDir dir;
    std::shared_ptr<StepRecorder> steps = std::make_shared<StepRecorder>();
    std::shared_ptr<service::AgentController> owner = steps->controller();
    service::AgentController& controller = *owner;
};

}  // namespace

TEST_F(TickTest, UnenrolledIsIdleAfterTheExpirySteps) {
    EXPECT_EQ(controller.tick(), (Json{{"action", "idle"}, {"reason", "not enrolled"}}));
    // The tick step wraps the other three yet comes last, because the recorder notes it only once
    // the run has ended.
    EXPECT_EQ(steps->calls(),
              (std::vector<std::string>{"_expire_debug_override", "_expire_flow_window",
                                        "settle_session", "tick"}));
}

TEST_F(TickTest, PausedMakesNoBrokerCall) {
    enrol();
    controller._apply(sm::EV_DISCONNECT);
    steps->paused = true;
    EXPECT_EQ(controller.tick(), (Json{{"action", "paused"}, {"reason", sm::DISCONNECTED_REASON}}));
    // The counts are unsigned, so a sum of zero means none of the three steps ran, during
    // enrolment as well as in the pass.
    EXPECT_EQ(steps->count("_send_heartbeat") + steps->count("reconnect") +
                  steps->count("_reconcile_kill_switch"),
              0u);
}

TEST_F(TickTest, ARefreshReconnectsInsteadOfBeating) {
    enrol();
    steps->needs_refresh = true;
    Json out = controller.tick();
    // The status is the recorder's default answer to the reconnect step, passed on unchanged.
    EXPECT_EQ(out, (Json{{"action", "reconnect"}, {"status", {{"state", "connected"}}}}));
    EXPECT_EQ(steps->count("_send_heartbeat"), 0u);
    EXPECT_EQ(steps->count("reconnect"), 1u);
}

TEST_F(TickTest, AHeartbeatPassAppliesTheAnswerInOrder) {
    enrol();
    steps->heartbeat = [] {
        return Json{{"diagnostics", {{"d", 1}}},
                    {"agent_policy", {{"p", 1}}},
                    {"posture_requirements", {{"signals", Json::array()}}}};
    };
    // Remembers how many steps enrolment left, so that they can be cut off and the whole pass
    // compared exactly, order included.
    const auto before = steps->calls().size();
    EXPECT_EQ(controller.tick(), (Json{{"action", "heartbeat"}}));
    auto calls = steps->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    std::vector<std::string> expected = {"_expire_debug_override",
                                         "_expire_flow_window",
                                         "settle_session",
                                         "_send_heartbeat",
                                         "_apply_diagnostics",
                                         "_apply_agent_policy",
                                         "_apply_posture_requirements",
                                         "_apply_flow_collection",
                                         "refresh_liveness",
                                         "_reconcile_kill_switch",
                                         "_settle_addresses",
                                         "_report_flows",
                                         "tick"};
    EXPECT_EQ(calls, expected);
    // Missing members arrive as null.
    EXPECT_EQ(steps->argument("_apply_agent_policy"), Json::array({{{"p", 1}}, nullptr}));
    // A member the answer lacks doesn't skip its step: it still runs, with null as its argument.
    EXPECT_TRUE(steps->argument("_apply_flow_collection").is_null());
    EXPECT_EQ(controller.broker_record(), (Json{{"ok", true}, {"reason", nullptr}}));
}

TEST_F(TickTest, A401RevokesAndTheNextPassIsIdle) {
    enrol();
    steps->heartbeat = []() -> Json {
        throw quillmarsh::DeviceRevoked("401 from broker", "This device was removed.");
    };
    EXPECT_EQ(controller.tick(),
              (Json{{"action", "revoked"}, {"reason", "This device was removed."}}));
    EXPECT_EQ(controller.state(), sm::STATE_UNENROLLED);
    // A refusal is still an answer, so the broker counts as reached even though the device lost
    // its enrolment.
    EXPECT_EQ(controller.broker_record()["ok"], true);
    EXPECT_EQ(steps->count("tunnels_down"), 2u);  // enrol + revoke both drop
    // The heartbeat would still throw, so an idle result shows that the unenrolled device stops
    // before sending one.
    EXPECT_EQ(controller.tick()["action"], "idle");
}

TEST_F(TickTest, AnUnreachableBrokerRetriesWithTheCaptiveSentenceWhenThereIsOne) {
    enrol();
    steps->heartbeat = []() -> Json {
        throw quillmarsh::BrokerError("connect timed out", "Can't reach the cloud.");
    };
    Json out = controller.tick();
    EXPECT_EQ(out, (Json{{"action", "retry"}, {"reason", "Can't reach the cloud."}}));
    EXPECT_EQ(controller.broker_record(),
              (Json{{"ok", false}, {"reason", "Can't reach the cloud."}}));
    // The tick step is recorded last, so the entry before it is the final step of the pass: the
    // kill switch is reconciled even when the beat failed.
    EXPECT_EQ(steps->calls()[steps->calls().size() - 2], "_reconcile_kill_switch");

    // The heartbeat goes on failing with the same error; only the captive sentence is new, and it
    // takes the place of the error's own.
    steps->captive = "Sign in to the Wi-Fi network first.";
    EXPECT_EQ(controller.tick()["reason"], "Sign in to the Wi-Fi network first.");
    EXPECT_EQ(controller.reason(), "Sign in to the Wi-Fi network first.");
}

TEST_F(TickTest, ABeatThatGetsThroughAfterAnUnreachableOneIsConnectedAgain) {
    enrol();
    // The device must be connected first, since the failed beat is expected to move it from there
    // to offline.
    controller._apply(sm::EV_GRANT_OK);
    bool reachable = false;
    steps->heartbeat = [&]() -> Json {
        if (!reachable) throw quillmarsh::BrokerError("timed out", "Can't reach the cloud.");
        return Json::object();
    };
    EXPECT_EQ(controller.tick()["action"], "retry");
    EXPECT_EQ(controller.state(), sm::STATE_OFFLINE);
    reachable = true;
    EXPECT_EQ(controller.tick(), (Json{{"action", "heartbeat"}}));
    EXPECT_EQ(controller.state(), sm::STATE_CONNECTED);
    EXPECT_FALSE(controller.reason().has_value());
    // A device the user disconnected stays so, however the beats go.
    controller._apply(sm::EV_DISCONNECT);
    // The recorder still answers that the device isn't paused and the heartbeat now succeeds, so
    // the disconnected state itself has to withstand a good beat.
    controller.tick();
    EXPECT_EQ(controller.state(), sm::STATE_DISCONNECTED);
}

TEST_F(TickTest, AdoptingAHeartbeatVerdictAndPreference) {
    struct Row {
        const char* name;
        Json answer;
        Json posture_after;
        std::optional<std::string> preferred_after;
        int new_log_lines;
    };
    // Rows run in order against one controller.
    const std::vector<Row> rows = {
        {"not a map", Json::array(), nullptr, std::nullopt, 0},
        {"first verdict", {{"posture_verdict", "pass"}}, {{"verdict", "pass"}}, std::nullopt, 1},
        {"same verdict", {{"posture_verdict", "pass"}}, {{"verdict", "pass"}}, std::nullopt, 0},
        {"empty verdict", {{"posture_verdict", ""}}, {{"verdict", "pass"}}, std::nullopt, 0},
        {"no verdict", {{"preferred_site_id", nullptr}}, {{"verdict", "pass"}}, std::nullopt, 0},
        {"preference", {{"preferred_site_id", "site-a"}}, {{"verdict", "pass"}}, "site-a", 1},
        {"same preference", {{"preferred_site_id", "site-a"}}, {{"verdict", "pass"}}, "site-a", 0},
        {"empty preference", {{"preferred_site_id", ""}}, {{"verdict", "pass"}}, "", 0},
        {"changed verdict", {{"posture_verdict", "fail"}}, {{"verdict", "fail"}}, "", 1},
    };
    auto lines = [&] {
        std::string text = misc();
        return std::count(text.begin(), text.end(), '\n');
    };
    for (const auto& row : rows) {
        // Counted anew for each row, so the difference is what this one answer logged; any other
        // line reaching the same log in between would break the check.
        const auto before = lines();
        controller._adopt_heartbeat(row.answer);
        EXPECT_EQ(controller.posture_reporter().last_posture(), row.posture_after) << row.name;
        EXPECT_EQ(controller.connection().preferred_site_id(), row.preferred_after) << row.name;
        EXPECT_EQ(lines() - before, row.new_log_lines) << row.name;
    }
    // With no earlier grade, the message shows the old value as None.
    EXPECT_NE(misc().find("the broker's posture grade changed on a beat: None -> pass"),
              std::string::npos);
    EXPECT_NE(misc().find("the broker's posture grade changed on a beat: pass -> fail"),
              std::string::npos);
    EXPECT_NE(misc().find("this device's home site preference is now site-a"), std::string::npos);
}
