// The Windows updater backend's plans and hand-offs, with the host reached
// only through fakes: runs on every platform.
#include "platform/windows/updater_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scoped_env.h"
#include "utils/dryrun.h"

namespace win = quillmarsh::os_windows;
namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing_win::ScopedVar;

namespace {

// A relative folder that the plan tests use only to build and compare paths; they create nothing
// in it.
const std::string STATE = (fs::path("state")).string();

// Keeps the order of the steps, which is what the plan tests compare.
std::vector<std::string> names(const Json& steps) {
    std::vector<std::string> out;
    for (const auto& step : steps) out.push_back(step.at("name").get<std::string>());
    return out;
}

// The result refers into `steps`, so the plan must outlive it. A missing name throws, which fails
// the test with that name in the message.
const Json& step_named(const Json& steps, const std::string& name) {
    for (const auto& step : steps)
        if (step.at("name") == name) return step;
    throw std::runtime_error("no step " + name);
}

// The record of a downloaded release as the backend receives it; both paths are derived from the
// version, so a bad version gives bad paths as well.
Json staged(const std::string& version = "0.2.0") {
    return {{"version", version},
            {"path", (fs::path(STATE) / "updates" / version / "artifact.bundle").string()},
            {"manifest_path", (fs::path(STATE) / "updates" / version / "staged.json").string()},
            {"state_dir", STATE}};
}

// Records what the backend asked of the host instead of doing it.
struct FakeHost {
    // Read each time the hook is called, so a test can flip it after the backend has been built.
    // `fail_start` works the same way.
    bool windows = true;
    bool fail_start = false;
    // Source program first, then the copy's destination.
    std::vector<std::pair<std::string, std::string>> placed;
    std::vector<std::vector<std::string>> started;

    // The hooks capture `this`, so each test declares its host before the backend.
    win::WindowsUpdaterOptions options() {
        win::WindowsUpdaterOptions o;
        o.sc_program = "C:\\Windows\\System32\\sc.exe";
        o.running_version = "0.1.0";
        o.on_windows = [this] { return windows; };
        o.place_updater = [this](const std::string& program, const std::string& copy) {
            placed.emplace_back(program, copy);
        };
        o.start_detached = [this](const std::vector<std::string>& argv) -> unsigned long {
            // Thrown before the argv is recorded, so `started` lists only starts that succeeded.
            if (fail_start) throw std::runtime_error("access denied");
            started.push_back(argv);
            return 4242;
        };
        return o;
    }
};

TEST(WindowsUpdaterPlan, StopsAndWaitsBeforeTheSetupProgramRuns) {
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    // Gives the path for 0.1.0 although no such file was made here: it is worked out from the
    // folder and the version.
    const auto kept = backend.retained_installer(STATE, "0.1.0");
    ASSERT_TRUE(kept);
    const Json plan = backend.plan(staged(), "0.1.0", STATE, nullptr, 1000.0, kept);

    // The order matters: the setup program runs only after the service has been seen stopped, and
    // the service is started again only after the setup.
    EXPECT_EQ(names(plan["steps"]),
              (std::vector<std::string>{"keep-installer", "stop-service", "await-stopped",
                                        "run-setup", "start-service", "await-start"}));
    // The copy comes before this step, so the service is still up while the setup program is being
    // kept.
    EXPECT_EQ(plan["disruptive_from"], "stop-service");
    EXPECT_EQ(plan["previous_path"], *kept);
    EXPECT_EQ(plan["install_root"], win::WINDOWS_INSTALL_ROOT);

    const Json& keep = step_named(plan["steps"], "keep-installer");
    EXPECT_EQ(keep["action"], "copy-file");
    EXPECT_EQ(keep["src"], staged()["path"]);
    EXPECT_EQ(keep["dst"], backend.installer_path(STATE, "0.2.0"));
    const Json& wait = step_named(plan["steps"], "await-stopped");
    EXPECT_EQ(wait["action"], "await-status");
    EXPECT_EQ(wait["status"], "stopped");
    // Runs the kept copy and not the staged artifact, so the program that was run is the one a
    // later rollback will find.
    EXPECT_EQ(step_named(plan["steps"], "run-setup")["argv"],
              Json({backend.installer_path(STATE, "0.2.0"), "/quiet", "/norestart"}));
    EXPECT_EQ(step_named(plan["steps"], "stop-service")["argv"],
              Json({"C:\\Windows\\System32\\sc.exe", "stop", "QuillmarshAgent"}));
    const Json& beacon = step_named(plan["steps"], "await-start");
    EXPECT_EQ(beacon["version"], "0.2.0");
    // The time passed to `plan` comes through unchanged, next to the new version that is expected
    // to start.
    EXPECT_EQ(beacon["after"], 1000.0);
    // The setup program is kept where the next update looks for it.
    EXPECT_EQ(backend.retained_installer(STATE, "0.2.0"), keep["dst"].get<std::string>());
}

TEST(WindowsUpdaterPlan, RefusesWhatItDidNotKeepOrCannotName) {
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    // A build installed by other means: no previous setup program, and the
    // plan says so rather than inventing one.
    EXPECT_TRUE(backend.plan(staged(), "0.1.0", STATE, nullptr, std::nullopt, std::nullopt)
                    .at("previous_path")
                    .is_null());
    // A previous path is accepted only if it is the one the backend would have chosen for that
    // version.
    EXPECT_THROW(backend.plan(staged(), "0.1.0", STATE, nullptr, std::nullopt,
                              std::string("C:\\Users\\Public\\setup.exe")),
                 std::invalid_argument);
    // The version becomes part of a file path, so an empty one, a parent folder, either kind of
    // slash and a space are all refused.
    for (const char* version : {"", "..", "1.0/../../x", "1.0\\x", "1 0"}) {
        EXPECT_THROW(
            backend.plan(staged(version), "0.1.0", STATE, nullptr, std::nullopt, std::nullopt),
            std::invalid_argument)
            << version;
        // The lookup answers with no value for the same versions that make `plan` throw.
        EXPECT_EQ(backend.retained_installer(STATE, version), std::nullopt) << version;
    }
}

TEST(WindowsUpdaterRollbackPlan, OnlyTheKeptSetupProgramOfThePreviousVersion) {
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    const std::string kept = backend.installer_path(STATE, "0.1.0");
    // Only the previous path varies; the versions stay at 0.2.0 now and 0.1.0 before.
    const auto marker = [](const Json& previous_path) {
        return Json{
            {"version", "0.2.0"}, {"previous_version", "0.1.0"}, {"previous_path", previous_path}};
    };
    // Replaces the look at the disk, so the kept program can be present or gone without a file.
    const auto exists = [&](const std::string& path) { return path == kept; };

    const Json plan = backend.rollback_plan(marker(kept), STATE, exists, 5.0);
    EXPECT_EQ(plan["possible"], true);
    EXPECT_EQ(names(plan["steps"]),
              (std::vector<std::string>{"stop-service", "await-stopped", "run-previous-setup",
                                        "start-service", "await-start"}));
    EXPECT_EQ(step_named(plan["steps"], "run-previous-setup")["argv"][0], kept);
    // After a rollback the version expected to start is the previous one.
    EXPECT_EQ(step_named(plan["steps"], "await-start")["version"], "0.1.0");

    struct Case {
        const char* label;
        Json marker;
        win::WindowsUpdater::PathExists exists;
    };
    // Each case breaks one condition: a path is recorded, it is the path the backend keeps, the
    // file is there, and a marker exists at all.
    const std::vector<Case> refusals = {
        {"installed by other means", marker(nullptr), exists},
        {"a path this updater did not keep", marker("C:\\Users\\Public\\setup.exe"), exists},
        {"the kept program is gone", marker(kept), [](const std::string&) { return false; }},
        {"no marker", Json::object(), exists},
    };
    for (const auto& c : refusals) {
        // A refusal comes back as a plan with no steps and a reason, so callers must look at
        // `possible` before acting on it.
        const Json refused = backend.rollback_plan(c.marker, STATE, c.exists, 5.0);
        EXPECT_EQ(refused["possible"], false) << c.label;
        EXPECT_TRUE(refused["steps"].empty()) << c.label;
        EXPECT_NE(refused["reason"].get<std::string>().find("no earlier version"),
                  std::string::npos)
            << c.label;
    }
}

// Gives each test a real state folder, because these tests look at files on disk as well as at the
// fake host.
class WindowsUpdaterHandOff : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the path, so two tests in one run do not share a folder.
        state_ =
            fs::temp_directory_path() /
            ("qm-win-updater-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an interrupted run may have left under the same name.
        fs::remove_all(state_);
        fs::create_directories(state_);
    }
    void TearDown() override { fs::remove_all(state_); }
    std::string state() const { return state_.string(); }
    // Makes the file exist, along with its parent folders.
    void touch(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "MZ";
    }

    fs::path state_;
};

TEST_F(WindowsUpdaterHandOff, InstallStartsACopyOfTheUpdaterOutsideTheInstallFolder) {
    // Set before the check on the next line, which would otherwise see a dry-run flag from the
    // caller's environment.
    ScopedVar dry(quillmarsh::dryrun::DRYRUN_ENV, std::nullopt);
    if (!quillmarsh::dryrun::may_mutate_host()) GTEST_SKIP() << "needs root or an elevated process";
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    Json record = staged();
    // Only the state folder moves to the temporary one; the manifest path keeps its old value and
    // is expected unchanged in the argv below.
    record["state_dir"] = state();
    const Json answer = backend.installer()(record);

    EXPECT_EQ(answer["state"], "handed_off");
    // The hand-off only starts the updater, so nothing has been installed when the answer is
    // given.
    EXPECT_EQ(answer["applied"], false);
    ASSERT_EQ(host.placed.size(), 1u);
    EXPECT_EQ(host.placed[0].first,
              (fs::path(win::WINDOWS_INSTALL_ROOT) / "quillmarsh-agent-updater.exe").string());
    const std::string copy = host.placed[0].second;
    EXPECT_EQ(copy, backend.updater_copy_path(state()));
    // Windows does not let a running program's file be overwritten, so an updater run from the
    // install folder would block its own replacement.
    EXPECT_EQ(copy.find(win::WINDOWS_INSTALL_ROOT), std::string::npos);
    ASSERT_EQ(host.started.size(), 1u);
    EXPECT_EQ(host.started[0],
              (std::vector<std::string>{copy, "--manifest", record["manifest_path"],
                                        "--from-version", "0.1.0", "--state-dir", state()}));
}

TEST_F(WindowsUpdaterHandOff, InstallAnswersWithoutStartingAnythingWhenItMayNot) {
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    Json record = staged();
    record["state_dir"] = state();

    // The same backend is used throughout; only the host's flags and the environment change
    // between calls.
    host.windows = false;
    EXPECT_EQ(backend.installer()(record)["state"], "unsupported");
    host.windows = true;
    {
        ScopedVar dry(quillmarsh::dryrun::DRYRUN_ENV, "1");
        EXPECT_EQ(backend.installer()(record)["state"], "dry_run");
    }
    EXPECT_TRUE(host.started.empty());

    ScopedVar dry(quillmarsh::dryrun::DRYRUN_ENV, std::nullopt);
    // The checks above work in any process. From here on the backend has to get past the dry-run
    // guard, so the rest is skipped without privileges.
    if (!quillmarsh::dryrun::may_mutate_host()) GTEST_SKIP() << "needs root or an elevated process";
    Json bad = record;
    // Only the version is changed, so the refusal comes from it. It is not retryable, because the
    // same record would be refused again.
    bad["version"] = "../0.2.0";
    const Json refused = backend.installer()(bad);
    EXPECT_EQ(refused["state"], "refused");
    EXPECT_EQ(refused["retryable"], false);
    EXPECT_TRUE(host.started.empty());

    // The record is good this time and the start itself fails, which `host_fault` keeps apart from
    // a bad release.
    host.fail_start = true;
    const Json failed = backend.installer()(record);
    EXPECT_EQ(failed["state"], "refused");
    EXPECT_EQ(failed["host_fault"], true);  // this machine's fault: no strike against the release
    EXPECT_EQ(failed["reason"], "Quillmarsh couldn't start its updater.");
}

TEST_F(WindowsUpdaterHandOff, RollBackNeedsTheKeptSetupProgram) {
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    const std::string kept = backend.installer_path(state(), "0.1.0");
    const Json marker = {
        {"version", "0.2.0"}, {"previous_version", "0.1.0"}, {"previous_path", kept}};

    // The marker names the right path, but nothing is there yet, so the rollback is refused and no
    // process is started.
    Json answer = backend.roll_back(marker, state());
    EXPECT_EQ(answer["handed_off"], false);
    EXPECT_NE(answer["reason"].get<std::string>().find("no earlier version"), std::string::npos);
    EXPECT_TRUE(host.started.empty());

    // Creating the file is the only change before the same call succeeds.
    touch(kept);
    answer = backend.roll_back(marker, state());
    EXPECT_EQ(answer["handed_off"], true);
    ASSERT_EQ(host.started.size(), 1u);
    // The updater gets only the state folder, with no manifest or version on its command line.
    EXPECT_EQ(host.started[0], (std::vector<std::string>{backend.updater_copy_path(state()),
                                                         "--rollback", "--state-dir", state()}));
}

TEST_F(WindowsUpdaterHandOff, DiscardKeepsTheConfirmedVersionsSetupProgram) {
    FakeHost host;
    win::WindowsUpdater backend(host.options());
    const std::string older = backend.installer_path(state(), "0.1.0");
    const std::string confirmed = backend.installer_path(state(), "0.2.0");
    const std::string outside = (state_ / "elsewhere.exe").string();
    touch(older);
    touch(confirmed);
    touch(outside);
    // The previous version can be overridden, so that one case can name the confirmed version as
    // its own predecessor.
    const auto marker = [](const Json& path, const std::string& previous = "0.1.0") {
        return Json{{"version", "0.2.0"}, {"previous_version", previous}, {"previous_path", path}};
    };

    // The file exists, but it is not the path kept for 0.1.0, so it must survive.
    EXPECT_EQ(backend.discard_previous(marker(outside), state())["removed"], false);
    // Path and previous version agree here, yet 0.2.0 is also the version now in use, and its
    // setup program is needed for a later rollback.
    EXPECT_EQ(backend.discard_previous(marker(confirmed, "0.2.0"), state())["removed"], false);
    EXPECT_EQ(backend.discard_previous(marker(nullptr), state())["removed"], false);
    EXPECT_TRUE(fs::exists(outside));

    const Json answer = backend.discard_previous(marker(older), state());
    EXPECT_EQ(answer["removed"], true);
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(confirmed));
    // A second discard is no error; the reason tells it apart from a refusal.
    EXPECT_EQ(backend.discard_previous(marker(older), state())["reason"], "already gone");
}

TEST(WindowsUpdaterDescribe, SaysHowItInstalls) {
    FakeHost host;
    host.windows = false;
    win::WindowsUpdater backend(host.options());
    const Json description = backend.describe();
    // Off Windows the backend still describes itself, but as unavailable and with a reason in
    // words.
    EXPECT_EQ(description["available"], false);
    EXPECT_TRUE(description["reason"].is_string());
    EXPECT_EQ(description["service"], "QuillmarshAgent");
    EXPECT_EQ(description["artifact_kind"], "setup program (.exe)");
}

}  // namespace
