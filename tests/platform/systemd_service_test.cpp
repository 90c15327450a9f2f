// The systemd service backend against a fake systemd that keeps the unit's
// state and answers systemctl's command lines the way systemd 252 does. The
// real systemd is met by the package test, which boots one in a container.
#include "platform/linux/systemd_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "platform/platform_dispatch.h"
#include "support/test_support.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace os_linux = quillmarsh::os_linux;
namespace os_posix = quillmarsh::os_posix;
using quillmarsh::Json;

namespace {

// One unit as systemd keeps it. `during_settle` scripts what happens to a
// started service while the backend waits to see it stay up: the
// (ActiveState, MainPID) systemd reports from then on.
struct FakeSystemd {
    // False stands for a host whose init is not systemd; the backend then answers without running
    // a command.
    bool booted = true;
    // False stands for a missing unit file: jobs exit with 5 and show reports not-found.
    bool loaded = true;
    std::string active = "inactive";
    // 0 means no main process, as in systemd's own MainPID.
    long long pid = 0;
    bool enabled = false;
    // Non-zero makes start and restart fail with this code and leaves the unit failed.
    int start_exit = 0;
    // Applied when the backend sleeps, not when the job runs, so the change falls between the
    // command's success and the backend's next look.
    std::optional<std::pair<std::string, long long>> during_settle;
    // Affects only show; jobs still go through.
    bool fail_show = false;
    // Each entry is a full command line: the program, --no-ask-password, then the verb at index 2,
    // which the tests read.
    std::vector<std::vector<std::string>> jobs;  // every command but `show`

    // Stands in for running systemctl. Queries are told apart by --no-pager in second place and go
    // to show() unrecorded; anything else is a job, needs at least three elements, and changes the
    // state that later queries report.
    os_posix::CommandResult run(const std::vector<std::string>& argv) {
        os_posix::CommandResult r;
        r.exit_code = 0;
        if (argv.size() >= 5 && argv[1] == "--no-pager") return show(argv);
        // Recorded before the checks below, so a job that systemd refuses still counts as tried.
        jobs.push_back(argv);
        const std::string action = argv[2];
        // A missing unit fails every job with exit code 5 and leaves the state untouched.
        if (!loaded && action != "show") {
            r.exit_code = 5;
            r.err = "Failed to " + action + " quillmarsh-agent.service: Unit not found.\n";
            return r;
        }
        if (action == "start" || action == "restart") {
            if (start_exit != 0) {
                r.exit_code = start_exit;
                active = "failed";
                return r;
            }
            active = "active";
            // The same pid on every start, so another pid set through during_settle reads as a
            // replaced process.
            pid = 4242;
        } else if (action == "stop") {
            active = "inactive";
            pid = 0;
        } else if (action == "enable") {
            enabled = true;
        } else if (action == "disable") {
            // Stops the unit too, as disable does with --now. The flag is not looked at here; the
            // install and remove test checks for it in the recorded command.
            enabled = false;
            active = "inactive";
            pid = 0;
        }
        return r;
    }

    // Prints the state as the property lines the backend parses. A fresh fake gives
    // LoadState=loaded, ActiveState=inactive, MainPID=0 and UnitFileState=disabled; without the
    // unit file, UnitFileState is empty.
    os_posix::CommandResult show(const std::vector<std::string>& argv) {
        os_posix::CommandResult r;
        if (fail_show) {
            r.exit_code = 1;
            r.err = "Failed to connect to bus: No such file or directory\n";
            return r;
        }
        // Runs inside the backend's call, so a query for a wrong unit fails whichever test is
        // running.
        EXPECT_EQ(argv.back(), os_linux::UNIT_NAME);
        r.exit_code = 0;
        r.out = "LoadState=" + std::string(loaded ? "loaded" : "not-found") +
                "\nActiveState=" + active + "\nSubState=x\nMainPID=" + std::to_string(pid) +
                "\nUnitFileState=" + (loaded ? (enabled ? "enabled" : "disabled") : "") + "\n";
        return r;
    }

    // Builds a new service over this fake on every call. The hooks capture this, so the fake must
    // outlive the backend and stay where it is. State lives in the fake, which is why tests can
    // call backend() afresh for each step and still see earlier effects.
    os_linux::SystemdService backend() {
        os_linux::SystemdServiceHooks hooks;
        hooks.run = [this](const std::vector<std::string>& argv, std::chrono::milliseconds) {
            return run(argv);
        };
        hooks.systemd_booted = [this] { return booted; };
        // Takes no real time: the wait is ignored and only the scripted change, if one is set, is
        // applied to both fields at once.
        hooks.sleep = [this](double) {
            if (during_settle) std::tie(active, pid) = *during_settle;
        };
        return os_linux::SystemdService(hooks);
    }
};

// For tests that change the service. Those calls pass a guard that refuses them in a dry run, so
// the fixture clears that variable as well as requiring root.
class SystemdServiceGuarded : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!quillmarsh::dryrun::is_root())
            GTEST_SKIP() << "the host-mutation guard lets only root reach systemctl";
    }
    quillmarsh::testing::ScopedEnv no_dry_run_{quillmarsh::dryrun::DRYRUN_ENV, std::nullopt};
    FakeSystemd systemd;
};

}  // namespace

// LoadState matters in these rows only when the unit is inactive: not-found then means
// not_installed, while loaded and masked mean stopped. An empty or unknown ActiveState gives
// nullopt and not a guessed state.
TEST(SystemdServiceParse, ActiveStatesMapOntoTheBackendWords) {
    struct Row {
        const char* load;
        const char* active;
        std::optional<std::string> want;
    };
    const Row rows[] = {
        {"loaded", "active", "running"},
        {"loaded", "reloading", "running"},
        {"loaded", "activating", "start_pending"},
        {"loaded", "deactivating", "stop_pending"},
        {"loaded", "inactive", "stopped"},
        {"loaded", "failed", "stopped"},
        {"masked", "inactive", "stopped"},
        {"not-found", "inactive", "not_installed"},
        // The unit file was removed while the process still runs: the
        // process is what a caller about to replace files must hear about.
        {"not-found", "active", "running"},
        {"not-found", "deactivating", "stop_pending"},
        {"loaded", "", std::nullopt},
        {"loaded", "exploding", std::nullopt},
    };
    for (const auto& row : rows) {
        const auto properties = os_linux::parse_show(std::string("LoadState=") + row.load +
                                                     "\nActiveState=" + row.active + "\n");
        EXPECT_EQ(os_linux::reported_state(properties), row.want) << row.load << "/" << row.active;
    }
    // Lines with no "=" or no key must not break the parser; with no ActiveState among them there
    // is no state to report.
    EXPECT_EQ(os_linux::reported_state(os_linux::parse_show("garbage\n\n=x\n")), std::nullopt);
}

TEST(SystemdServiceParse, ShowOutputAndMainPid) {
    // One input for four rules: a trailing carriage return is dropped, only the first "=" splits,
    // so Description is "a=b", a line without "=" is skipped, and a repeated key keeps its last
    // value, so MainPID is 18 and not 17.
    const auto p = os_linux::parse_show(
        "LoadState=loaded\r\nDescription=a=b\nMainPID=17\nnonsense\nMainPID=18\n");
    EXPECT_EQ(p.at("LoadState"), "loaded");
    EXPECT_EQ(p.at("Description"), "a=b");
    EXPECT_EQ(os_linux::main_pid(p), 18);
    // The whole value must be a non-negative number: "12x" is not read as 12.
    for (const char* bad : {"", "-1", "12x", "x"})
        EXPECT_EQ(os_linux::main_pid({{"MainPID", bad}}), std::nullopt) << bad;
    // 0 is a real answer, no process running, and must stay distinct from nullopt, which means
    // that the pid is not known.
    EXPECT_EQ(os_linux::main_pid({{"MainPID", "0"}}), 0);
    EXPECT_EQ(os_linux::main_pid({}), std::nullopt);
}

TEST(SystemdServiceParse, CommandsUseTheSystemsSystemctlWithoutPrompting) {
    // A useless PATH shows that the program's location does not come from the caller's
    // environment.
    quillmarsh::testing::ScopedEnv path("PATH", "/nonexistent-evil-bin");
    const auto argv = os_linux::systemctl_command("stop");
    ASSERT_EQ(argv.size(), 4u);
    EXPECT_EQ(argv[0].front(), '/');
    EXPECT_TRUE(argv[0].ends_with("/systemctl"));
    EXPECT_EQ(argv[0].find("evil"), std::string::npos);
    // Compared from the second element on, because the folder of systemctl may differ between
    // systems.
    EXPECT_EQ((std::vector<std::string>(argv.begin() + 1, argv.end())),
              (std::vector<std::string>{"--no-ask-password", "stop", "quillmarsh-agent.service"}));
}

TEST(SystemdServiceStatus, SaysWhetherItCouldAsk) {
    FakeSystemd systemd;
    EXPECT_EQ(systemd.backend().status(), "stopped");
    EXPECT_TRUE(systemd.backend().installed());

    systemd.loaded = false;
    EXPECT_EQ(systemd.backend().status(), "not_installed");
    EXPECT_FALSE(systemd.backend().installed());

    // The unit is still marked missing here, but a failed query must give "unsupported" and not
    // "not_installed": the backend could not find out.
    systemd.fail_show = true;
    EXPECT_EQ(systemd.backend().status(), "unsupported");
    EXPECT_EQ(systemd.backend().service_pid(), std::nullopt);

    // No systemd as init: nothing is asked at all.
    systemd.booted = false;
    // Both are put back to healthy values, so "unavailable" can only come from booted being false.
    systemd.fail_show = false;
    systemd.loaded = true;
    EXPECT_EQ(systemd.backend().status(), "unavailable");
    EXPECT_FALSE(systemd.backend().installed());
    // Queries are not recorded in jobs, so this says that asking for the status never issued a
    // command that changes the unit.
    EXPECT_TRUE(systemd.jobs.empty());
}

TEST(SystemdServiceStatus, StatusIsNotGuardedSinceTheUnprivilegedUiReadsIt) {
    // Dry run is on and the plain TEST needs no root, so both queries have to work under the
    // conditions in which changes are refused.
    quillmarsh::testing::ScopedEnv dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
    FakeSystemd systemd;
    systemd.active = "active";
    systemd.pid = 99;
    EXPECT_EQ(systemd.backend().status(), "running");
    EXPECT_EQ(systemd.backend().service_pid(), 99);
}

TEST(SystemdServiceStatus, DryRunRefusesEveryChangeAndRunsNothing) {
    quillmarsh::testing::ScopedEnv dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
    FakeSystemd systemd;
    // One backend serves all five calls. Each must throw before it reaches the run hook, which the
    // empty job list confirms at the end.
    auto backend = systemd.backend();
    EXPECT_THROW(backend.start(), quillmarsh::DryRunRefused);
    EXPECT_THROW(backend.stop(), quillmarsh::DryRunRefused);
    EXPECT_THROW(backend.restart(), quillmarsh::DryRunRefused);
    EXPECT_THROW(backend.install(Json::object()), quillmarsh::DryRunRefused);
    EXPECT_THROW(backend.remove(), quillmarsh::DryRunRefused);
    EXPECT_TRUE(systemd.jobs.empty());
}

TEST_F(SystemdServiceGuarded, StartIsTrueOnlyForAServiceThatStaysUp) {
    // Nothing is scripted for the wait, so the fake stays active with pid 4242 and the start
    // counts as good.
    EXPECT_EQ(systemd.backend().start(), true);
    EXPECT_EQ(systemd.jobs.back()[2], "start");

    // Type=simple: active the moment the process exists, then it crashes and
    // Restart=on-failure brings up another process.
    systemd.during_settle = {{"active", 5000}};
    EXPECT_EQ(systemd.backend().start(), false);

    // Between two restarts: auto-restart shows as activating.
    systemd.during_settle = {{"activating", 0}};
    EXPECT_EQ(systemd.backend().start(), false);

    // Cleared so that the next failure comes from the exit code and not from the scripted crash.
    systemd.during_settle.reset();
    systemd.start_exit = 1;
    EXPECT_EQ(systemd.backend().start(), false);

    systemd.booted = false;
    const auto before = systemd.jobs.size();
    EXPECT_EQ(systemd.backend().start(), false);
    // An unchanged count shows that start gave up before running systemctl.
    EXPECT_EQ(systemd.jobs.size(), before);
}

TEST_F(SystemdServiceGuarded, StopAndRestart) {
    systemd.active = "active";
    systemd.pid = 10;
    EXPECT_EQ(systemd.backend().stop(), true);
    EXPECT_EQ(systemd.active, "inactive");
    // The unit was stopped just above, so restart has to work on a stopped service as well.
    EXPECT_EQ(systemd.backend().restart(), true);
    EXPECT_EQ(systemd.jobs.back()[2], "restart");

    // Not installed: stop fails at systemctl, restart does not try.
    systemd.loaded = false;
    systemd.active = "inactive";
    EXPECT_EQ(systemd.backend().stop(), false);
    // Taken after the refused stop, which the fake recorded, so any growth from here on would come
    // from restart.
    const auto before = systemd.jobs.size();
    EXPECT_EQ(systemd.backend().restart(), false);
    EXPECT_EQ(systemd.jobs.size(), before);
}

TEST_F(SystemdServiceGuarded, InstallEnablesAndRemoveDisablesAndStops) {
    systemd.active = "active";
    systemd.pid = 10;
    // The unit is already running at this point; install has only to enable it.
    EXPECT_EQ(systemd.backend().install(Json::object()), true);
    EXPECT_TRUE(systemd.enabled);
    EXPECT_EQ(systemd.backend().remove(), true);
    EXPECT_FALSE(systemd.enabled);
    EXPECT_EQ(systemd.active, "inactive");
    // The expected line borrows its first element from the recorded one, so the path of systemctl
    // is not compared here. --now matters: disabling alone would leave the running process in
    // place.
    EXPECT_EQ(systemd.jobs.back(),
              (std::vector<std::string>{systemd.jobs.back()[0], "--no-ask-password", "disable",
                                        "--now", "quillmarsh-agent.service"}));

    // Without the package's unit file there is nothing to enable, and
    // nothing left to remove.
    systemd.loaded = false;
    EXPECT_EQ(systemd.backend().install(Json::object()), false);
    // True although there is no unit: the wanted end state already holds, so removing twice is not
    // a failure. Install cannot say the same and returns false.
    EXPECT_EQ(systemd.backend().remove(), true);
}

TEST(SystemdServiceDispatch, LinuxResolvesTheSystemdBackend) {
    auto backend = quillmarsh::platform_dispatch::service_backend();
    ASSERT_NE(backend, nullptr);
    // The factory returns a pointer to the interface, so the cast is what shows which backend was
    // chosen.
    EXPECT_NE(dynamic_cast<os_linux::SystemdService*>(backend.get()), nullptr);
    // This host (and CI) has no systemd as init; inside the package test's
    // container the same call answers for the real unit.
    if (!std::filesystem::is_directory(os_linux::SYSTEMD_RUNTIME_MARK)) {
        // With systemd as init the answer depends on whether the unit is installed and running, so
        // nothing is asserted in that case.
        EXPECT_EQ(backend->status(), "unavailable");
    }
}

// Against the real systemd: the package test runs this binary inside the
// container it booted, with the package installed and the service running
// (QM_REAL_SYSTEMD_UNIT=1). Anywhere else it skips.
TEST(SystemdServiceOnHost, DrivesTheInstalledUnit) {
    const char* marker = std::getenv("QM_REAL_SYSTEMD_UNIT");
    // The null check must come first, since a std::string cannot be built from a null pointer.
    if (marker == nullptr || std::string(marker) != "1" ||
        !std::filesystem::is_directory(os_linux::SYSTEMD_RUNTIME_MARK))
        GTEST_SKIP() << "needs systemd as init and the package installed";
    // Everything below that changes the unit would throw if dry run were still set in the
    // environment.
    quillmarsh::testing::ScopedEnv no_dry_run(quillmarsh::dryrun::DRYRUN_ENV, std::nullopt);
    os_linux::SystemdService service;
    // Stops the test here if the service is not up, before anything on the host is changed.
    ASSERT_EQ(service.status(), "running");
    const auto first = service.service_pid();
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(*first, 0);

    EXPECT_EQ(service.stop(), true);
    EXPECT_EQ(service.status(), "stopped");
    // 0 and not nullopt: systemd was asked and has no process for the unit.
    EXPECT_EQ(service.service_pid(), 0);
    EXPECT_EQ(service.start(), true);
    EXPECT_EQ(service.status(), "running");
    // Read after the start, so the comparison below sees the effect of restart alone.
    const auto second = service.service_pid();
    EXPECT_EQ(service.restart(), true);
    EXPECT_NE(service.service_pid(), second);
    EXPECT_EQ(service.install(Json::object()), true);

    os_linux::SystemdService missing({}, "quillmarsh-no-such-unit.service");
    // The same real systemd, asked for a unit it does not have: the answers are a plain state and
    // false, not an exception.
    EXPECT_EQ(missing.status(), "not_installed");
    EXPECT_EQ(missing.start(), false);
}
