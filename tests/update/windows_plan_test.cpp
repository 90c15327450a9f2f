// The Windows updater backend's install plan carried out by the updater's
// own step runner, against a fake service manager that behaves like the
// Windows one: `sc stop` comes back while the service is still stopping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows/updater_backend.h"
#include "support/test_support.h"
#include "update/steps.h"

namespace fs = std::filesystem;
namespace st = quillmarsh::update::steps;
namespace win = quillmarsh::os_windows;
using quillmarsh::Json;

namespace {

const char* SC = "C:\\Windows\\System32\\sc.exe";

struct FakeServiceManager {
    std::string state = "running";
    int stopping_polls = 0;  // reads of the state before a stop completes
    std::string state_when_setup_ran;
    bool setup_found_its_program = false;
    std::vector<std::string> ran;
    fs::path beacon;
    std::string installs;  // the version the setup program installs

    // Carries out a planned command by changing the fake's state. Stop merely begins stopping, and
    // it is later calls to status() that finish it, so a plan that does not wait is caught.
    st::CommandResult run(const std::vector<std::string>& argv) {
        // Other programs are recorded by file name alone, which keeps the temporary folder out of
        // the expected list.
        ran.push_back(argv[0] == SC ? "sc " + argv[1] : fs::path(argv[0]).filename().string());
        st::CommandResult result;
        result.returncode = 0;
        if (argv[0] == SC && argv[1] == "stop") {
            state = "stop_pending";
            stopping_polls = 3;
        } else if (argv[0] == SC && argv[1] == "start") {
            state = "running";
            // The start time 2e9 lies after the 1e9 given to plan() as the current time, so the
            // beacon counts as fresh.
            std::ofstream(beacon) << Json{
                {"format", 1},
                {"version", installs},
                {"started_at", 2e9}}.dump();
        } else {
            // Whatever is neither stop nor start lands here and is taken for the setup program, so
            // the state is captured at the moment it runs.
            state_when_setup_ran = state;
            setup_found_its_program = fs::exists(argv[0]);
        }
        return result;
    }

    std::string status() {
        // The countdown moves only while a stop is pending. With 3 polls, two reads return
        // "stop_pending" and the third returns "stopped".
        if (state == "stop_pending" && --stopping_polls == 0) state = "stopped";
        return state;
    }
};

TEST(WindowsInstallPlan, TheSetupProgramRunsOnlyOnceTheServiceHasStopped) {
    quillmarsh::testing::TempDir state;
    const fs::path staged_dir = state / "updates" / "0.2.0";
    fs::create_directories(staged_dir);
    // The staged file ends in .bundle, yet the expected command is an .exe name, so the plan must
    // put a runnable copy in place before it runs it.
    std::ofstream(staged_dir / "quillmarsh-agent-0.2.0.bundle") << "MZ setup program";
    fs::create_directories(state / "updates");

    win::WindowsUpdaterOptions options;
    options.sc_program = SC;
    options.on_windows = [] { return true; };
    win::WindowsUpdater backend(options);
    const Json plan = backend.plan(
        {{"version", "0.2.0"}, {"path", (staged_dir / "quillmarsh-agent-0.2.0.bundle").string()}},
        "0.1.0", state.path().string(), nullptr, 1e9, std::nullopt);

    FakeServiceManager scm;
    scm.beacon = state / "updates" / "started.json";
    scm.installs = "0.2.0";
    st::ExecuteOptions run;
    run.runner = [&](const std::vector<std::string>& argv, bool) { return scm.run(argv); };
    run.status_reader = [&] { return scm.status(); };
    run.sleep = [](double) {};
    // Each clock reading advances half a second and sleeping does nothing, so waits and timeouts
    // are played out without real delay.
    double now = 0;
    run.clock = [&] { return now += 0.5; };

    const Json result = st::execute(plan["steps"], run);
    ASSERT_EQ(result["ok"], true) << result.dump();
    EXPECT_EQ(scm.ran, (std::vector<std::string>{"sc stop", "quillmarsh-agent-setup-0.2.0.exe",
                                                 "sc start"}));
    EXPECT_EQ(scm.state_when_setup_ran, "stopped");
    EXPECT_TRUE(scm.setup_found_its_program);
    // Kept for the way back from the next update, where the next plan finds it.
    const auto kept = backend.retained_installer(state.path().string(), "0.2.0");
    ASSERT_TRUE(kept);
    EXPECT_TRUE(fs::exists(*kept));
}

TEST(WindowsInstallPlan, AServiceThatNeverStopsIsNeverOverwritten) {
    quillmarsh::testing::TempDir state;
    fs::create_directories(state / "updates");
    std::ofstream(state / "setup.exe") << "MZ";
    win::WindowsUpdaterOptions options;
    options.sc_program = SC;
    // With a clock that advances one second per reading, this limit is reached after a handful of
    // polls.
    options.stop_timeout = 5;
    win::WindowsUpdater backend(options);
    const Json plan = backend.plan({{"version", "0.2.0"}, {"path", (state / "setup.exe").string()}},
                                   "0.1.0", state.path().string(), nullptr, 1e9, std::nullopt);

    FakeServiceManager scm;
    st::ExecuteOptions run;
    run.runner = [&](const std::vector<std::string>& argv, bool) { return scm.run(argv); };
    // Bypasses the fake's countdown, so the service stays in "stop_pending" for as long as it is
    // asked.
    run.status_reader = [] { return std::string("stop_pending"); };
    run.sleep = [](double) {};
    double now = 0;
    run.clock = [&] { return now += 1.0; };

    const Json result = st::execute(plan["steps"], run);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["failed"]["name"], "await-stopped");
    // The setup program must not have run, and no start is attempted either, since the run ends at
    // the failed wait.
    EXPECT_EQ(scm.ran, std::vector<std::string>{"sc stop"});
}

}  // namespace
