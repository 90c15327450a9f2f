/*
 * Tests the service object that runs the agent's loop under the Windows service manager, and the
 * dispatch step that decides between hosted and foreground running. A recording base stands in for
 * the service manager and keeps each status report, so tests compare whole sequences of reports.
 * `SvcDoRun` blocks until the loop returns, so the stop tests run it on a second thread, wait for
 * its first report, then call `SvcStop` or `SvcShutdown` and join. The dispatch tests replace the
 * dispatcher with hooks that throw, or that build and run a service.
 */
#include "platform/windows/service_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace win = quillmarsh::os_windows;
using quillmarsh::Event;
using quillmarsh::Json;
using win::StatusReport;

namespace {

// Builds a service over a recording base and keeps what both of them recorded. It must outlive the
// service, whose event log hook captures `this`.
struct Harness {
    std::vector<std::string> events;
    std::mutex mutex;
    // Not owned: the service holds the base, so this is valid only while the service from `make`
    // is alive.
    win::RecordingServiceBase* base = nullptr;

    // The default checkpoint is 50 milliseconds, so that a slow stop can pass several of them
    // within a short test.
    std::unique_ptr<win::QuillmarshAgentService> make(win::ServiceTarget target,
                                                      double checkpoint = 0.05) {
        auto recording = std::make_unique<win::RecordingServiceBase>(
            std::vector<std::string>{"QuillmarshAgent", "--ignored"});
        // Taken before the move below, which leaves `recording` empty.
        base = recording.get();
        win::ServiceOptions options;
        options.target = std::move(target);
        options.checkpoint_seconds = checkpoint;
        options.event_log = [this](const std::string& line) {
            // Lines can arrive from the running thread as well as from the one that stops the
            // service.
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(line);
            return false;
        };
        return std::make_unique<win::QuillmarshAgentService>(std::move(recording), options);
    }
    // Returns a copy made under the lock, so the caller can compare it while the service still
    // logs.
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

TEST(RecordingServiceBase, RecordsAndReturnsEachReport) {
    win::RecordingServiceBase base({"QuillmarshAgent"});
    EXPECT_EQ(base.scm_name(), "QuillmarshAgent");
    const StatusReport report = base.report_status(4);
    // The values are state, wait hint, Win32 exit code and service exit code. Given only a state,
    // the base fills in a 5000 ms hint and two zeros.
    EXPECT_EQ(report, (StatusReport{4, 5000, 0, 0}));
    EXPECT_EQ(report.to_json(),
              Json::parse(R"({"state":4,"wait_hint":5000,"win32_exit_code":0,"svc_exit_code":0})"));
    base.report_status(1, 0, 1066, 1);
    EXPECT_EQ(base.reports(), (std::vector<StatusReport>{{4, 5000, 0, 0}, {1, 0, 1066, 1}}));
}

TEST(QuillmarshAgentService, ARaisingLoopIsReportedAsAServiceFailure) {
    Harness h;
    auto service =
        h.make([](std::shared_ptr<Event>) -> int { throw std::runtime_error("broker exploded"); });
    service->SvcDoRun();
    // State 4 is running and 1 is stopped. 1066 tells the service manager that the failure is in
    // the service's own exit code, here 1. The exception itself does not leave `SvcDoRun`.
    EXPECT_EQ(h.base->reports(), (std::vector<StatusReport>{{4, 5000, 0, 0}, {1, 5000, 1066, 1}}));
    EXPECT_TRUE(service->finished());
    EXPECT_EQ(h.logged(), (std::vector<std::string>{
                              "starting", "stopped after an error; see the service log"}));
}

TEST(QuillmarshAgentService, NoRegisteredLoopIsAFailureNotACleanStop) {
    Harness h;
    auto service = h.make(nullptr);
    service->SvcDoRun();
    // Stops the test before the second report is indexed.
    ASSERT_EQ(h.base->reports().size(), 2u);
    EXPECT_EQ(h.base->reports()[1], (StatusReport{1, 5000, 1066, 1}));
}

TEST(QuillmarshAgentService, StopReportsAtOnceAndEndsTheLoop) {
    Harness h;
    // Written on the running thread and read on this one.
    std::atomic<bool> saw_stop{false};
    auto service = h.make([&](std::shared_ptr<Event> stop) {
        stop->wait();
        saw_stop = true;
        return 0;
    });
    // On its own thread because the loop waits for a stop that this thread has to send.
    std::thread run([&] { service->SvcDoRun(); });
    // Wait for the running report before stopping.
    for (int i = 0; i < 500 && h.base->reports().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    service->SvcStop();
    // The stop-pending report is there the moment SvcStop returns.
    const auto reports = h.base->reports();
    // A lower bound, because holding reports may already have been added after the first one.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[0], (StatusReport{4, 5000, 0, 0}));
    // State 3 is stop pending, with a hint of 30 seconds. It has to be second, directly after the
    // running report.
    EXPECT_EQ(reports[1], (StatusReport{3, 30000, 0, 0}));
    EXPECT_TRUE(service->stop_event()->is_set());
    // Everything checked below is settled only once the run has ended.
    run.join();
    EXPECT_TRUE(saw_stop);
    EXPECT_TRUE(service->finished());
    EXPECT_EQ(h.logged(), (std::vector<std::string>{"starting", "stopped"}));
}

TEST(QuillmarshAgentService, ASlowStopIsHeldOffWithAdvancingReports) {
    Harness h;
    auto service = h.make([](std::shared_ptr<Event> stop) {
        stop->wait();
        // A teardown that takes several checkpoint intervals.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return 0;
    });
    std::thread run([&] { service->SvcDoRun(); });
    // Polls for up to one second (500 times 2 ms), so that the stop does not overtake the running
    // report.
    for (int i = 0; i < 500 && h.base->reports().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    service->SvcStop();
    run.join();
    const int extra = service->extra_stop_reports();
    // A 400 ms teardown has room for about eight checkpoints of 50 ms; asking for two leaves a
    // slow machine plenty of slack.
    EXPECT_GE(extra, 2);
    // Once the loop has ended the holding thread sends nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(service->extra_stop_reports(), extra);
    const auto reports = h.base->reports();
    // One running report, the stop-pending report from `SvcStop`, and the extras. As all but the
    // first must be state 3, the count also shows that a clean end adds no stopped report of its
    // own.
    ASSERT_EQ(reports.size(), 2u + static_cast<std::size_t>(extra));
    for (std::size_t i = 1; i < reports.size(); ++i)
        EXPECT_EQ(reports[i], (StatusReport{3, 30000, 0, 0}));
}

TEST(QuillmarshAgentService, ShutdownIsAStopWithItsOwnEvent) {
    Harness h;
    auto service = h.make([](std::shared_ptr<Event> stop) {
        stop->wait();
        return 0;
    });
    std::thread run([&] { service->SvcDoRun(); });
    for (int i = 0; i < 500 && h.base->reports().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    service->SvcShutdown();
    run.join();
    // Only the second report is compared, since the number of holding reports depends on timing.
    EXPECT_EQ(h.base->reports()[1], (StatusReport{3, 30000, 0, 0}));
    EXPECT_EQ(h.logged(), (std::vector<std::string>{
                              "starting", "stopping: the machine is shutting down", "stopped"}));
}

TEST(QuillmarshAgentService, DefaultsToTheRegisteredLoop) {
    std::atomic<int> calls{0};
    // Assigns through a returned reference, so the loop stays registered for other services in
    // this process until it is replaced.
    win::default_service_target() = [&](std::shared_ptr<Event>) {
        ++calls;
        return 0;
    };
    {
        win::QuillmarshAgentService service(
            std::make_unique<win::RecordingServiceBase>(std::vector<std::string>{}));
        service.SvcDoRun();
        // The base was given no arguments, and the service name falls back to the default.
        EXPECT_EQ(service.base().scm_name(), "QuillmarshAgent");
    }
    // The registered lambda refers to the local `calls`, so it must be removed before this test
    // returns.
    win::default_service_target() = nullptr;
    EXPECT_EQ(calls, 1);
}

TEST(Dispatch, NotStartedByScmReadsTheCodeFieldThenTheFirstArgument) {
    // 1063 is the Windows error for a process that the service manager did not start.
    EXPECT_TRUE(win::not_started_by_scm(win::DispatcherError("x", 1063)));
    EXPECT_TRUE(win::not_started_by_scm(
        win::DispatcherError("x", std::nullopt, {Json(1063), Json("StartServiceCtrlDispatcher")})));
    // A code field that is set wins: 5 decides, and the 1063 in the arguments is not looked at.
    EXPECT_FALSE(win::not_started_by_scm(win::DispatcherError("x", 5, {Json(1063)})));
    // The first argument has to be a number; the same digits as a string do not count.
    EXPECT_FALSE(win::not_started_by_scm(win::DispatcherError("x", std::nullopt, {Json("1063")})));
    EXPECT_FALSE(win::not_started_by_scm(win::DispatcherError("x", std::nullopt)));
}

TEST(Dispatch, AnswersWhetherTheScmHostedTheService) {
    // No binding: foreground.
    EXPECT_FALSE(win::dispatch({}, win::DispatchHooks{}));

    for (auto error : {win::DispatcherError("no scm", 1063),
                       win::DispatcherError("no scm", std::nullopt, {Json(1063)})}) {
        win::DispatchHooks hooks;
        hooks.binding_present = true;
        // A failing event log must not keep `dispatch` from reaching the dispatcher, whose error
        // decides the answer.
        hooks.init_event_log = [] { throw std::runtime_error("event log down"); };
        hooks.start_dispatcher = [error](const win::ServiceFactory&) { throw error; };
        EXPECT_FALSE(win::dispatch({}, hooks));
    }

    {
        win::DispatchHooks hooks;
        hooks.binding_present = true;
        hooks.start_dispatcher = [](const win::ServiceFactory&) {
            // An error other than 1063 does not mean foreground, so it has to reach the caller.
            throw win::DispatcherError("access denied", 5);
        };
        EXPECT_THROW(win::dispatch({}, hooks), win::DispatcherError);
    }

    {  // hosted: the dispatcher builds the service from the factory and runs it
        Harness h;
        bool built = false;
        win::DispatchHooks hooks;
        hooks.binding_present = true;
        // Plays the part of the real dispatcher, which returns only after the service has ended. A
        // normal return is what makes `dispatch` answer true.
        hooks.start_dispatcher = [&](const win::ServiceFactory& factory) {
            auto service = factory(std::make_unique<win::RecordingServiceBase>(
                std::vector<std::string>{"QuillmarshAgent"}));
            service->SvcDoRun();
        };
        EXPECT_TRUE(win::dispatch(
            [&](std::unique_ptr<win::ServiceFrameworkBase> base) {
                built = true;
                win::ServiceOptions options;
                // Returns at once, so `SvcDoRun` finishes without anyone sending a stop.
                options.target = [](std::shared_ptr<Event>) { return 0; };
                options.event_log = [](const std::string&) { return false; };
                return std::make_unique<win::QuillmarshAgentService>(std::move(base), options);
            },
            hooks));
        EXPECT_TRUE(built);
    }
}

}  // namespace

namespace {

// Off Windows there is no service manager binding; on Windows this test
// process was not started by the SCM, so the real dispatcher says so (1063).
TEST(Dispatch, ATestProcessRunsInTheForeground) {
    // No hooks are passed, so this goes through the real ones.
    EXPECT_FALSE(win::dispatch());
}

}  // namespace
