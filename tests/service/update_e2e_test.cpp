// Self-update end to end: the service controller checks the broker stand-in,
// whose release was packed and signed by tools/release/quillmarsh-release with
// the development key this test build pins; it stages and hands off to the
// Linux updater backend, whose transient unit is the updater program in a
// process of its own, executing its plan for real on an install tree in a
// temporary root. A second controller stands in for the new build.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/linux/updater_backend.h"
#include "platform/platform_dispatch.h"
#include "platform/posix/command_runner.h"
#include "standin_fixture.h"
#include "tunnel/fleet.h"
#include "update/applier.h"
#include "update/quarantine.h"
#include "update/rollback.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace fs = std::filesystem;
namespace ol = quillmarsh::os_linux;
namespace pd = quillmarsh::platform_dispatch;
namespace qr = quillmarsh::update::quarantine;
namespace rb = quillmarsh::update::rollback;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::StandinOptions;
using quillmarsh::testing::write_text;

namespace {

constexpr const char* KEY = "pk-update-e2e";

// One build of the service is the same controller acting as another version.
using Build = quillmarsh::service::AgentController;

// No tunnel is ever brought up here; connect only needs an answer.
class IdleFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    Json reconcile(const Json&, const std::string&, bool, const Json&, const Json&,
                   double) override {
        return Json{{"sites", Json::array()},
                    {"connected", 0},
                    {"orphaned", Json::array()},
                    {"any_failed", false},
                    {"reason", nullptr}};
    }
    std::vector<std::string> down() override { return {}; }
};

class UpdateEndToEnd : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        options.state = Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}}};
        start_standin(options);
        fs::create_directories(root() / "bin");
        write_text(root() / "bin" / "agent", "0.1.0");

        ol::LinuxUpdaterOptions o;
        o.install_root = root().string();
        o.updater = UPDATER_HOST;
        o.systemd_booted = [] { return true; };
        // The packaged unit, run to its end: the host is the updater program,
        // given what the unit gives it and the test's state folder (the
        // unit's is the default one).
        o.run_unit = [this](const std::string& unit, const std::vector<std::string>& argv) {
            units.fetch_add(1);
            if (tamper_after_staging) tamper();
            std::vector<std::string> command = {UPDATER_HOST,
                                                "--root",
                                                root().string(),
                                                "--service-state",
                                                service_state().string(),
                                                "--"};
            command.insert(command.end(), argv.begin() + 1, argv.end());
            command.insert(command.end(), {"--state-dir", state().string()});
            quillmarsh::os_posix::CommandOptions run;
            run.timeout = std::chrono::seconds(60);
            last_run = quillmarsh::os_posix::run_command(command, run);
            last_unit = unit;
            // systemd-run answers once the unit started, whatever it ends with.
            quillmarsh::os_posix::CommandResult started;
            started.exit_code = 0;
            return started;
        };
        backend = std::make_shared<ol::LinuxUpdater>(o);
        override_.emplace(pd::BackendKind::Updater, backend);
    }

    fs::path root() const { return dir / "opt" / "quillmarsh-agent"; }
    fs::path service_state() const { return dir / "service-state"; }
    fs::path state() const { return dir / "state"; }

    // Packs a tree whose bin/agent says `agent_text` as `version` and has the
    // stand-in serve it; `answer_channel` overrides what the broker's answer
    // claims.
    void release(const std::string& version, const std::string& agent_text,
                 const std::string& channel = "stable", const std::string& answer_channel = "") {
        const fs::path tree = dir / ("tree-" + version);
        fs::remove_all(tree);
        fs::create_directories(tree / "bin");
        write_text(tree / "bin" / "agent", agent_text);
        const fs::path out = dir / ("release-" + version + ".json");
        quillmarsh::os_posix::CommandOptions run;
        run.timeout = std::chrono::seconds(60);
        const auto packed = quillmarsh::os_posix::run_command(
            {"/bin/sh", RELEASE_TOOL, "--tree", tree.string(), "--version", version, "--key",
             std::string(RELEASE_DEV_DIR) + "/release.key", "--out", out.string(), "--channel",
             channel},
            run);
        ASSERT_TRUE(packed.ok()) << packed.err;
        Json config = Json::parse(read_text(out));
        if (!answer_channel.empty()) config["update"]["channel"] = answer_channel;
        standin->admin("POST", "/admin/config", config);
    }

    std::shared_ptr<Build> start_build(const std::string& version) {
        quillmarsh::service::ControllerOptions options;
        options.tunnel = std::make_shared<IdleFleet>();
        options.running_version = version;
        auto build = std::make_shared<Build>(std::move(options));
        build->load_state();
        return build;
    }
    std::shared_ptr<Build> enrolled_build() {
        auto build = start_build("0.1.0");
        build->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        build->broker()->report_posture(*build->config().device_uuid(),
                                        Json{{"disk_encrypted", true}});
        build->settle_update_state();
        return build;
    }

    // What a local process could do between staging and the updater's start.
    // Alters the staged archive after the service verified it.
    void tamper() const {
        for (const auto& staged : fs::directory_iterator(state() / "updates")) {
            if (!staged.is_directory()) continue;
            for (const auto& entry : fs::directory_iterator(staged.path())) {
                if (entry.path().filename().string().ends_with(".bundle")) {
                    write_text(entry.path(), read_text(entry.path()) + "x");
                    return;
                }
            }
        }
    }

    std::string installed() const { return read_text(root() / "bin" / "agent"); }

    std::atomic<int> units{0};
    std::atomic<bool> tamper_after_staging{false};
    quillmarsh::os_posix::CommandResult last_run;
    std::string last_unit;
    std::shared_ptr<ol::LinuxUpdater> backend;
    std::optional<pd::ScopedBackendOverride> override_;
    ScopedEnv dry_{quillmarsh::dryrun::DRYRUN_ENV, std::nullopt};
};

TEST_F(UpdateEndToEnd, InstallsCommitsOnTheNewBuildsFirstExchangeAndDiscardsTheKeptTree) {
    if (IsSkipped()) return;
    release("0.2.0", "0.2.0");
    auto old_build = enrolled_build();
    // A test build trusts the development key, says so, and never logs it.
    old_build->arm_update_schedule();
    EXPECT_NE(logs().find("trusts a development release key"), std::string::npos);
    EXPECT_EQ(logs().find("PUBLIC KEY"), std::string::npos);

    const Json offer = old_build->updates().check();
    EXPECT_EQ(offer["available"], true);
    EXPECT_EQ(offer["can_verify"], true);
    const Json handed = old_build->updates().apply("0.2.0");
    EXPECT_EQ(handed["state"], "handed_off");
    EXPECT_EQ(last_unit, "quillmarsh-agent-update@install:0.2.0.service");
    ASSERT_EQ(last_run.exit_code, 0) << last_run.out << last_run.err;
    EXPECT_EQ(installed(), "0.2.0");
    EXPECT_EQ(read_text(service_state()), "running\n");
    const fs::path kept = backend->previous_path("0.1.0");
    EXPECT_EQ(read_text(kept / "bin" / "agent"), "0.1.0");
    ASSERT_TRUE(rb::pending(state()));
    old_build.reset();

    // The new build starts, counts its start and commits on its first pass
    // that reaches the broker; the kept tree goes.
    auto new_build = start_build("0.2.0");
    EXPECT_EQ(new_build->settle_update_state()["decision"], "wait");
    new_build->tick();
    EXPECT_FALSE(rb::pending(state())) << logs();
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(installed(), "0.2.0");
    controller = new_build;
}

TEST_F(UpdateEndToEnd, AnInstallNamedWithoutACheckInThisRunAsksTheChannelFirst) {
    if (IsSkipped()) return;
    release("0.2.0", "0.2.0");
    auto build = enrolled_build();
    // The channel offers and serves 0.2.0 alone: naming another version is
    // still refused, and nothing reaches the updater.
    EXPECT_THROW(build->updates().apply("0.3.0"), quillmarsh::AgentError);
    EXPECT_EQ(units.load(), 0);
    EXPECT_EQ(build->updates().apply("0.2.0")["state"], "handed_off");
    ASSERT_EQ(last_run.exit_code, 0) << last_run.out << last_run.err;
    EXPECT_EQ(installed(), "0.2.0");
    controller = build;
}

TEST_F(UpdateEndToEnd, ABuildThatNeverWritesItsBeaconIsRolledBackAndQuarantinedForGood) {
    if (IsSkipped()) return;
    release("0.2.0", "0.2.0 silent");
    auto build = enrolled_build();
    build->updates().check();
    EXPECT_EQ(build->updates().apply("0.2.0")["state"], "handed_off");
    EXPECT_EQ(last_run.exit_code, 1) << last_run.out << last_run.err;  // rolled back
    EXPECT_EQ(installed(), "0.1.0");
    EXPECT_EQ(read_text(service_state()), "running\n");
    EXPECT_FALSE(rb::pending(state()));
    const auto entry = qr::entry(state(), "0.2.0");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["quarantined"], true);
    EXPECT_EQ((*entry)["permanent"], true);
    build.reset();

    // 0.1.0 runs again, and is never offered 0.2.0 to install again.
    auto again = start_build("0.1.0");
    EXPECT_EQ(again->settle_update_state()["decision"], "none");
    EXPECT_EQ(again->updates().check()["quarantined"], true);
    EXPECT_THROW(again->updates().apply("0.2.0"), quillmarsh::AgentError);
    EXPECT_EQ(units.load(), 1);
    controller = again;
}

TEST_F(UpdateEndToEnd, AnArtifactAlteredAfterStagingIsRefusedWithAStrikeAndNoMarker) {
    if (IsSkipped()) return;
    release("0.2.0", "0.2.0");
    auto build = enrolled_build();
    build->updates().check();
    tamper_after_staging = true;
    EXPECT_EQ(build->updates().apply("0.2.0")["state"], "handed_off");
    EXPECT_EQ(last_run.exit_code, 3) << last_run.out << last_run.err;  // refused
    EXPECT_EQ(installed(), "0.1.0");
    EXPECT_FALSE(fs::exists(service_state())) << "the service was stopped";
    EXPECT_FALSE(rb::pending(state()));
    const auto entry = qr::entry(state(), "0.2.0");
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["attempts"], 1);
    EXPECT_EQ((*entry)["stage"], "verify");
    controller = build;
}

TEST_F(UpdateEndToEnd, DowngradesAndOtherChannelsAreRefusedBeforeAnyHandOff) {
    if (IsSkipped()) return;
    struct Case {
        const char* what;
        const char* version;
        const char* signed_for;
        const char* answer_claims;
    };
    const Case cases[] = {
        {"an older version", "0.0.9", "stable", ""},
        {"a build signed for beta, offered as stable", "0.2.0", "beta", "stable"},
    };
    auto build = enrolled_build();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        release(c.version, c.version, c.signed_for, c.answer_claims);
        build->updates().check();
        EXPECT_THROW(build->updates().apply(c.version), quillmarsh::AgentError);
        EXPECT_EQ(units.load(), 0);
        EXPECT_EQ(installed(), "0.1.0");
        EXPECT_FALSE(rb::pending(state()));
    }
    controller = build;
}

TEST_F(UpdateEndToEnd, ARefusalAfterAnInstallDoesNotCommitIt) {
    if (IsSkipped()) return;
    release("0.2.0", "0.2.0");
    auto build = enrolled_build();
    build->updates().check();
    ASSERT_EQ(build->updates().apply("0.2.0")["state"], "handed_off");
    ASSERT_TRUE(rb::pending(state())) << last_run.err;
    const std::string device = *build->config().device_uuid();
    build.reset();

    standin->admin("POST", "/admin/devices/revoke", Json{{"device_id", device}});
    auto new_build = start_build("0.2.0");
    new_build->settle_update_state();
    new_build->tick();
    EXPECT_TRUE(rb::pending(state())) << "a 401 committed the update";
    EXPECT_TRUE(fs::exists(backend->previous_path("0.1.0")));
    controller = new_build;
}

TEST_F(UpdateEndToEnd, TwoInstallsAtOnceHandOffOnce) {
    if (IsSkipped()) return;
    release("0.2.0", "0.2.0");
    auto build = enrolled_build();
    build->updates().check();
    std::atomic<int> handed{0}, refused{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i)
        callers.emplace_back([&] {
            try {
                if (build->updates().apply("0.2.0")["state"] == "handed_off") handed.fetch_add(1);
            } catch (const quillmarsh::AgentError&) {
                refused.fetch_add(1);
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(handed.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(units.load(), 1);
    EXPECT_EQ(installed(), "0.2.0");
    controller = build;
}

}  // namespace
