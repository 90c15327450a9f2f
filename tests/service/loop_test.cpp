/*
 * Drives service::run with a recorder in place of the real steps and checks the order, cadence and
 * error handling of the loop. A test puts answers or throwing handlers on the recorder, runs the
 * loop, then compares the recorded calls and the text of misc.log. The loop ends through the
 * shared stop event, mostly set from inside a tick handler, or through an exception that it lets
 * out. Wall time comes from a plain number in the fixture, so cadences are tested without waiting
 * for them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service_main.h"
#include "step_recorder.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/errors.h"
#include "utils/log_router.h"

using quillmarsh::Event;
using quillmarsh::Json;
using quillmarsh::testing::StepRecorder;
using quillmarsh::testing::TempDir;
namespace service = quillmarsh::service;
namespace lr = quillmarsh::log_router;

namespace {

class LoopTest : public ::testing::Test {
  protected:
    void SetUp() override {
        lr::reset_for_tests();
        lr::configure(dir / "log", lr::Level::Debug);
        controller = steps->controller();
    }
    void TearDown() override { lr::reset_for_tests(); }

    // Stops the loop after `passes` ticks.
    void stop_after(int passes) {
        // Replaces whatever handler "tick" had, so a test uses either this or its own. With passes
        // = 2 the counter reaches 2 inside the second tick, and the loop ends after that pass.
        steps->on["tick"] = [this, passes] {
            if (++ticks >= passes) stop->set();
        };
    }
    // Keeps recorded order and duplicates, so the result shows how the wanted calls interleave.
    std::vector<std::string> only(const std::vector<std::string>& wanted) {
        std::vector<std::string> out;
        for (const auto& call : steps->calls())
            if (std::find(wanted.begin(), wanted.end(), call) != wanted.end()) out.push_back(call);
        return out;
    }
    std::string log(const char* name) {
        // Without the flush, lines still queued in the router could be missing from the file read
        // next.
        lr::flush_all();
        return quillmarsh::testing::read_text(dir / "log" / name);
    }

    // Declared first because the state path below is built from it, and so destroyed last.
    TempDir dir;
    quillmarsh::testing::ScopedEnv state{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    std::shared_ptr<StepRecorder> steps = std::make_shared<StepRecorder>();
    std::shared_ptr<service::AgentController> controller;
    std::shared_ptr<Event> stop = std::make_shared<Event>();
    int ticks = 0;
    // The hook reads this through `this` on each call, so a handler that changes it moves the
    // loop's clock at once.
    double now = 1000.0;
    service::RunHooks hooks{[this] { return now; }, nullptr};
};

}  // namespace

TEST_F(LoopTest, StartUpSettlesInOrderBeforeIpcOpensAndTearsDownInOrder) {
    stop_after(1);
    std::vector<std::string> at_ipc_open;
    std::size_t calls_before_ipc_stop = 0;
    struct Ipc : service::Endpoint {
        std::function<void()> on_stop;
        bool stop() override {
            on_stop();
            return true;
        }
    };
    hooks.open_ipc = [&](service::AgentController&) {
        // Copies the list at the moment IPC opens; steps recorded later cannot slip into the
        // comparison.
        at_ipc_open = steps->calls();
        auto ipc = std::make_unique<Ipc>();
        ipc->on_stop = [&] { calls_before_ipc_stop = steps->calls().size(); };
        return ipc;
    };
    EXPECT_EQ(service::run(controller, stop, 60, hooks), service::EXIT_OK);
    EXPECT_EQ(at_ipc_open, (std::vector<std::string>{
                               "load_state", "configure_agent_policy", "settle_pf_anchors",
                               "settle_tunnel", "settle_kill_switch", "settle_update_state",
                               "arm_update_schedule", "settle_managed_enrollment"}));
    EXPECT_EQ(steps->argument("configure_agent_policy"),
              (dir / "state" / "agent_policy.json").string());
    auto calls = steps->calls();
    // After the one pass: IPC stopped first, then tunnels, then the kill switch.
    ASSERT_GE(calls.size(), 2u);
    // The size check above keeps this unsigned subtraction from wrapping. With 14 calls recorded,
    // IPC must have stopped after 12, leaving indexes 12 and 13 for the teardown.
    EXPECT_EQ(calls_before_ipc_stop, calls.size() - 2);
    EXPECT_EQ(calls[calls.size() - 2], "tunnels_down");
    EXPECT_EQ(calls.back(), "settle_kill_switch");
}

TEST_F(LoopTest, AStopDuringTheWaitEndsTheLoopWithoutAnotherPass) {
    // Far longer than the 5 s limit below, so a loop that slept out its wait would fail the test.
    steps->wait_seconds = 30;
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        service::run(controller, stop, 60, hooks);
        finished = true;
    });
    while (steps->count("tick") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A recorded tick does not mean the wait has begun; the pause gives the loop time to reach it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto started = std::chrono::steady_clock::now();
    stop->set();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(steps->count("tick"), 1u);
    // The first settle_kill_switch belongs to start-up, the second to the teardown.
    EXPECT_EQ(
        only({"tunnels_down", "settle_kill_switch"}),
        (std::vector<std::string>{"settle_kill_switch", "tunnels_down", "settle_kill_switch"}));
}

TEST_F(LoopTest, ScheduledCallsRunOnTheirCadencesAndFailuresAreNotRetriedEarly) {
    steps->posture_interval = 100;
    int pass = 0;
    steps->on["tick"] = [&] {
        // Each pass advances the wall clock by 40 s.
        if (pass++ > 0) now += 40;
        // The line above has already counted this pass, so stop is set in the eighth tick, when
        // now is 1000 + 7 * 40 = 1280.
        if (pass >= 8) stop->set();
    };
    steps->on["posture"] = [] { throw quillmarsh::BrokerError("posture down", "no broker"); };
    service::run(controller, stop, 60, hooks);
    // Passes at 1000, 1040, ... 1280: the first does both (stamps start at 0);
    // posture again only once more than 100 s passed since the failed attempt.
    EXPECT_EQ(steps->count("posture"), 3u);      // 1000, 1120, 1240
    EXPECT_EQ(steps->count("host_policy"), 1u);  // 600 s not reached again
    EXPECT_EQ(steps->count("settle_update_check"), 8u);
    EXPECT_EQ(steps->count("settle_managed_enrollment"), 9u);  // start-up + every pass
    // Logged at debug level, so it shows up only because SetUp configures the router with
    // Level::Debug.
    EXPECT_NE(
        log("misc.log").find("DEBUG   quillmarsh.misc.service scheduled posture report failed"),
        std::string::npos);
}

TEST_F(LoopTest, UpdateAndManagedFailuresAreLoggedAndTheLoopGoesOn) {
    stop_after(2);
    // Throws in both passes; the second tick proves that the first failure did not end the loop.
    steps->on["settle_update_check"] = [] { throw std::runtime_error("disk on fire"); };
    steps->on["settle_update_state"] = [] { throw std::runtime_error("bad marker"); };
    EXPECT_EQ(service::run(controller, stop, 60, hooks), service::EXIT_OK);
    EXPECT_EQ(steps->count("tick"), 2u);
    const std::string misc = log("misc.log");
    EXPECT_NE(misc.find("ERROR   quillmarsh.misc.service the scheduled update check failed\n"
                        "Traceback: std::runtime_error: disk on fire"),
              std::string::npos)
        << misc;
    EXPECT_NE(misc.find("could not settle the pending update state"), std::string::npos);
}

TEST_F(LoopTest, AFailureOutsideTheVocabularyEndsTheLoopAfterTheTeardown) {
    steps->on["host_policy"] = [] { throw std::logic_error("bug"); };
    // No handler sets stop here, so the exception is the way out: if run swallowed it, the test
    // would hang.
    EXPECT_THROW(service::run(controller, stop, 60, hooks), std::logic_error);
    EXPECT_EQ(only({"tunnels_down", "settle_kill_switch"}).back(), "settle_kill_switch");
    // One tunnels_down, with a settle_kill_switch last, proves that the final settle came from the
    // teardown and not from start-up.
    EXPECT_EQ(steps->count("tunnels_down"), 1u);
}

TEST_F(LoopTest, AKillSwitchThatCannotBeClearedAtShutdownIsLogged) {
    stop_after(1);
    int settles = 0;
    steps->on["settle_kill_switch"] = [&] {
        // The first settle is the one at start-up and must succeed; the second is the shutdown's.
        // Its failure still leaves the exit code at EXIT_OK.
        if (++settles == 2) throw quillmarsh::PolicyRefused("nft failed");
    };
    EXPECT_EQ(service::run(controller, stop, 60, hooks), service::EXIT_OK);
    EXPECT_NE(log("misc.log").find("could not clear the kill switch on shutdown"),
              std::string::npos);
}

TEST_F(LoopTest, StartUpLogsWhatTheSettleStepsFound) {
    stop_after(1);
    steps->anchors = Json{{"changed", false}, {"reason", "anchor file is read-only"}};
    // The log gives removed as a count (2) but spells out the held names, joined in array order.
    steps->tunnels = Json{{"looked", true},
                          {"removed", Json::array({"qm0", "qm1"})},
                          {"held", Json::array({"office", "lab"})},
                          {"reason", nullptr}};
    steps->kill_switch = Json{{"cleared", true}, {"reason", nullptr}};
    steps->update_state = Json{{"decision", "rollback"}, {"version", "0.2.0"}};
    steps->managed = Json{{"state", "ENROLLED"}, {"acted", true}};
    service::run(controller, stop, 60, hooks);
    const std::string misc = log("misc.log");
    for (const char* line :
         {"WARNING quillmarsh.misc.service firewall wiring incomplete: anchor file is read-only",
          "INFO    quillmarsh.misc.service took down 2 tunnel(s) left up by an earlier run",
          "ERROR   quillmarsh.misc.service this device is still on 2 work network(s) from an "
          "earlier run: office, lab",
          "cleared a kill switch left over from a previous run", "pending update 0.2.0: rollback",
          "managed enrolment: ENROLLED"}) {
        EXPECT_NE(misc.find(line), std::string::npos) << line << "\n" << misc;
    }
}
