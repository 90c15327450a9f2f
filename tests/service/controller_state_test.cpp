/*
 * Exercises the controller's own state in one process: status document, transitions, user
 * settings, org policy and broker client. The fixture points the config and state directories into
 * a temporary directory through environment variables, and swaps in an in-memory secret store and
 * a tunnel manager that records being taken down. Both fakes write to one journal, so a test can
 * compare the order of effects across them. Tests build a controller with make(), drive it through
 * its methods, then read back the status, the settings view or the file on disk. The last test
 * runs readers against a writer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent_controller.h"
#include "platform/backends/secure_store.h"
#include "platform/platform_dispatch.h"
#include "step_recorder.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;
namespace pd = quillmarsh::platform_dispatch;
namespace sm = quillmarsh::state_machine;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// Everything the fakes saw, in order.
struct Journal {
    // add() takes this lock, so calls from several threads cannot corrupt the vector. The
    // revocation test reads `lines` directly, after the call it checks has returned.
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
    }
};

// Entries are keyed by entry name alone. The first argument of get, set and remove is ignored, so
// the same entry under two different first arguments would be one value.
class FakeStore : public pd::SecureStoreBackend {
  public:
    explicit FakeStore(Journal& journal) : journal_(journal) {}
    std::string name() const override { return "fake_encrypted"; }
    std::optional<bool> available() override { return true; }
    std::optional<std::string> get(const std::string&, const std::string& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(entry);
        // A missing entry gives no value rather than an empty string, which keeps "not stored"
        // apart from "stored but empty".
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::string&, const std::string& entry, const std::string& value) override {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_[entry] = value;
    }
    bool remove(const std::string&, const std::string& entry) override {
        // Journal and hook run before mutex_ is taken and before the erase, so the hook sees the
        // moment just before the wipe and could read this store without deadlock. A removal is
        // journalled even if the entry does not exist. The hook's text is appended: "remove
        // device_token" plus " (grant held)", for example.
        journal_.add("remove " + entry + (on_remove ? on_remove() : ""));
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.erase(entry) > 0;
    }
    // Optional probe whose result is added to the journal line. An empty std::function throws when
    // called, hence the test before the call in remove().
    std::function<std::string()> on_remove;

  private:
    Journal& journal_;
    std::mutex mutex_;
    std::map<std::string, std::string> entries_;
};

// Replaces down() alone; the rest of the manager runs the base class's code.
class FakeFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    explicit FakeFleet(Journal& journal) : journal_(journal) {}
    std::vector<std::string> down() override {
        journal_.add("tunnels down");
        return {};
    }

  private:
    Journal& journal_;
};

class ControllerStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears log routing left by an earlier test before sending this test's log into its own
        // directory.
        quillmarsh::log_router::reset_for_tests();
        quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Debug);
    }
    // TearDown runs before the fixture's members are destroyed, so the router is reset while `dir`
    // still exists.
    void TearDown() override { quillmarsh::log_router::reset_for_tests(); }

    // Each call builds a new controller over the same directories, store and fleet, so a second
    // call in one test plays a restart. The clock lambda reads the fixture's `clock` at each call,
    // so the controller must not use it after the fixture is gone.
    std::shared_ptr<AgentController> make() {
        quillmarsh::service::ControllerOptions options;
        options.tunnel = fleet;
        options.clock = [this] { return clock; };
        return std::make_shared<AgentController>(std::move(options));
    }
    fs::path local() const { return dir / "etc" / "base.local.json"; }

    // Must stay the first member: the environment overrides below build their paths from it, and
    // members are initialised in declaration order.
    TempDir dir;
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    // The tests count on no broker address or token coming from outside: a fresh install must be
    // unenrolled, and the broker test expects the default host.
    ScopedEnv url_env{"QUILLMARSH_AGENT_BROKER_URL", std::nullopt};
    ScopedEnv token_env{"QUILLMARSH_AGENT_DEVICE_TOKEN", std::nullopt};
    ScopedEnv session_env{"QUILLMARSH_AGENT_LOGIN_SESSION_TOKEN", std::nullopt};
    ScopedEnv dry_env{"QUILLMARSH_AGENT_DRYRUN", "1"};
    // Declared before the store and the fleet because both keep a reference to it.
    Journal journal;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>(journal);
    pd::ScopedBackendOverride store_override{pd::BackendKind::SecureStore, store};
    std::shared_ptr<FakeFleet> fleet = std::make_shared<FakeFleet>(journal);
    // No test here changes it, so grants stored at `clock` do not age. The race test's reader
    // threads may read it through the controller, so changing it there would itself be a race.
    double clock = 1'700'000'000.0;
};

}  // namespace

TEST_F(ControllerStateTest, FreshInstallStatusKeyForKey) {
    auto controller = make();
    EXPECT_EQ(controller->load_state(), sm::STATE_UNENROLLED);
    Json status = to_json(controller->status());
    const Json expected = {
        {"state", "unenrolled"},
        {"reason", nullptr},
        {"version", "0.1.0"},
        {"enrolled", false},
        {"connected", false},
        {"tunnel_liveness", nullptr},
        {"site", nullptr},
        {"site_name", nullptr},
        {"sites", Json::array()},
        {"site_summary",
         {{"total", 0},
          {"connected", 0},
          {"failed", 0},
          {"unavailable", 0},
          {"idle", 0},
          {"no_apps", 0},
          {"unreachable", Json::array()}}},
        {"preferred_site_id", nullptr},
        {"on_fallback_site", false},
        {"allowed_apps", Json::array()},
        {"grant_seconds_remaining", 0.0},
        {"posture", nullptr},
        {"posture_preview", nullptr},
        {"paused_until", nullptr},
        {"checks", Json::array()},
        {"paused", false},
        {"paused_until_text", nullptr},
        {"on_trusted_network", false},
        {"quarantined", false},
        {"device_id", nullptr},
        {"incident_ref", nullptr},
        {"support_contact", nullptr},
        {"tunnel_mode", "split_include"},
        {"dry_run", true},
        {"kill_switch",
         {{"state", nullptr},
          {"engaged", false},
          {"armed", nullptr},
          {"forced", nullptr},
          {"user_may_disable", nullptr},
          {"reason", nullptr},
          {"verified", nullptr}}},
        {"debug_logging_notice", nullptr},
        {"flow_reporting_notice", nullptr},
        {"sign_in",
         {{"state", "signed_out"},
          {"user_code", nullptr},
          {"verification_uri", nullptr},
          {"verification_uri_complete", nullptr},
          {"expires_at", nullptr},
          {"seconds_remaining", nullptr},
          {"principal", nullptr},
          {"org_name", nullptr},
          {"sources", Json::array()},
          {"reason", nullptr},
          {"checked_at", nullptr}}},
        {"managed_setup", {{"state", "NONE"}, {"reason", nullptr}, {"attempts", 0}}},
    };
    for (auto it = expected.begin(); it != expected.end(); ++it)
        EXPECT_EQ(status[it.key()], it.value()) << it.key();
    // Catches what the loop cannot see: a key the status has and `expected` lacks passes every
    // comparison above and shows only in the count.
    EXPECT_EQ(status.size(), expected.size());
}

TEST_F(ControllerStateTest, ARestartWithStoredSecretsIsEnrolledWithAnUnknownSignIn) {
    // Both stored values contain "secret", so the one search of the dumped status below covers the
    // device token and the session token.
    store->set("quillmarsh-agent", "device_token", "dev-secret");
    store->set("quillmarsh-agent", "login_session_token", "session-secret");
    auto controller = make();
    EXPECT_EQ(controller->load_state(), sm::STATE_ENROLLED);
    Json status = to_json(controller->status());
    EXPECT_EQ(status["enrolled"], true);
    // A stored session token does not show that the session is still good, so the state is neither
    // signed in nor signed out.
    EXPECT_EQ(status["sign_in"]["state"], "unknown");
    EXPECT_EQ(status.dump().find("secret"), std::string::npos);
}

TEST_F(ControllerStateTest, ARevocationDropsTunnelsClearsTheGrantThenWipesTheCredential) {
    store->set("quillmarsh-agent", "device_token", "dev-secret");
    auto controller = make();
    controller->load_state();
    // There must be a grant to lose. Without this the hook below would report nothing even if the
    // wipe came first.
    controller->grant_cache().store(Json{{"connectable", true}}, clock);
    controller->_apply(sm::EV_GRANT_OK);
    store->on_remove = [&] { return controller->grant_cache().held() ? " (grant held)" : ""; };
    auto result = controller->_apply(sm::EV_REVOKED, "Removed by IT.");
    // The whole list is compared, so a different order, an extra removal or a " (grant held)"
    // suffix each fail. The missing suffix shows that the grant was gone before the credential was
    // removed.
    EXPECT_EQ(journal.lines, (std::vector<std::string>{"tunnels down", "remove device_token"}));
    EXPECT_EQ(result.state, sm::STATE_UNENROLLED);
    EXPECT_EQ(to_json(controller->status())["reason"], "Removed by IT.");
    EXPECT_FALSE(store->get("quillmarsh-agent", "device_token"));
}

TEST_F(ControllerStateTest, UpdateSettingsPassesOnlyTheFourUserSettings) {
    auto controller = make();
    // Only refused keys: nothing is written at all.
    Json out = controller->user_settings().update(
        Json{{"broker_url", "https://evil.example"}, {"verify_tls", false}, {"bogus", 1}});
    // Refused keys come back in alphabetical order, not in the order they were passed.
    EXPECT_EQ(out["ignored"], Json::array({"bogus", "broker_url", "verify_tls"}));
    EXPECT_FALSE(fs::exists(local()));
    EXPECT_EQ(controller->config().copy()["verify_tls"], true);

    // One refused key does not sink the update; the two accepted ones are still applied.
    out = controller->user_settings().update(Json{
        {"pinned_broker_spki", "x"}, {"notification_level", "quiet"}, {"start_on_login", false}});
    EXPECT_EQ(out["ignored"], Json::array({"pinned_broker_spki"}));
    EXPECT_EQ(out["notification_level"], "quiet");
    EXPECT_EQ(out["start_on_login"], false);
    const Json written = Json::parse(quillmarsh::testing::read_text(local()));
    // The file holds just the keys the user changed. Writing out the merged settings would fail
    // this comparison.
    EXPECT_EQ(written, (Json{{"notification_level", "quiet"}, {"start_on_login", false}}));
    // The saved keys reach the controller's own copy as well.
    EXPECT_EQ(controller->user_settings().settings()["notification_level"], "quiet");
}

TEST_F(ControllerStateTest, OrgRestrictionsProjectSettingsWithoutRewritingThem) {
    auto controller = make();
    // Saved while no policy restricts it, so the stored choice is one the policy below does not
    // allow.
    controller->user_settings().update(Json{{"complexity_level", "expert"}});
    ASSERT_TRUE(controller->agent_policy().adopt(
        Json{{"complexity_levels", {"novice", "normal"}}, {"update_channel", "stable"}}));
    Json s = controller->user_settings().settings();
    // "expert" is not in the allowed list, so the view shows "novice" here, not "normal".
    EXPECT_EQ(s["complexity_level"], "novice");
    EXPECT_EQ(s["policy"]["complexity_levels"], Json::array({"novice", "normal"}));
    EXPECT_EQ(s["policy"]["update_channel_locked"], true);
    EXPECT_EQ(s["policy"]["known"], true);

    Json out = controller->user_settings().update(
        Json{{"update_channel", "beta"}, {"complexity_level", "expert"}});
    EXPECT_EQ(out["ignored"], Json::array({"complexity_level", "update_channel"}));
    EXPECT_EQ(out["update_channel"], "stable");
    // The restriction acts when settings are read. The file keeps "expert" through both the policy
    // and the refused update.
    EXPECT_EQ(Json::parse(quillmarsh::testing::read_text(local()))["complexity_level"], "expert");

    // Widening the org's list brings the stored preference back on its own.
    controller->agent_policy().adopt(Json{{"complexity_levels", {"novice", "normal", "expert"}}});
    EXPECT_EQ(controller->user_settings().settings()["complexity_level"], "expert");
    // The second policy does not mention update_channel and the lock is gone, so adopting replaces
    // the previous policy instead of merging into it.
    EXPECT_EQ(controller->user_settings().settings()["policy"]["update_channel_locked"], false);
}

TEST_F(ControllerStateTest, ARefusedOrgPolicyNeverChangesThePolicyInForce) {
    auto controller = make();
    controller->configure_agent_policy((dir / "state" / "agent_policy.json").string());
    ASSERT_TRUE(controller->_apply_agent_policy(Json{{"kill_switch", "required"}}, nullptr));
    // Three ways to have no usable policy: one reported as malformed, one with a value outside the
    // accepted set, and none sent. Each returns false and leaves "required" in force.
    EXPECT_FALSE(controller->_apply_agent_policy(nullptr, "agent_policy is not a map"));
    EXPECT_FALSE(controller->_apply_agent_policy(Json{{"kill_switch", "sometimes"}}, nullptr));
    EXPECT_FALSE(controller->_apply_agent_policy(nullptr, nullptr));  // absent: kept
    EXPECT_EQ(controller->user_settings().settings()["policy"]["kill_switch"], "required");
    // A new process reads the same policy back from disk.
    auto again = make();
    // This controller was never handed a policy, so "required" can come only from the file at this
    // path.
    again->configure_agent_policy((dir / "state" / "agent_policy.json").string());
    EXPECT_EQ(again->user_settings().settings()["policy"]["kill_switch"], "required");
}

TEST_F(ControllerStateTest, BrokerClientIsBuiltOnceAndOnlyOverHttps) {
    quillmarsh::service::ControllerOptions options;
    options.config = quillmarsh::config::DEFAULTS();
    (*options.config)["broker_url"] = "http://broker.test";
    AgentController plain(std::move(options));
    try {
        // Construction accepts the http address; the refusal comes when the client is first asked
        // for. Catching it by hand lets the reason be checked too.
        plain.broker();
        FAIL() << "an http broker was accepted";
    } catch (const quillmarsh::BrokerError& e) {
        EXPECT_EQ(e.reason(), quillmarsh::service::NOT_HTTPS_REASON);
    }
    auto controller = make();
    EXPECT_EQ(controller->broker(), controller->broker());
    EXPECT_EQ(controller->config().broker_host(), "broker.quillmarsh.example");
}

// Run under ThreadSanitizer in CI: status readers against a writer applying
// transitions, heartbeats and policies.
TEST_F(ControllerStateTest, StatusIsRaceFreeWhileTheLoopWrites) {
    auto controller = make();
    controller->load_state();
    // Atomic because the readers poll it while the main thread sets it; a plain bool would be a
    // race of the test's own.
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                Json s = to_json(controller->status());
                ASSERT_TRUE(s.contains("state"));
                controller->identity();
                controller->user_settings().settings();
            }
        });
    }
    const sm::Event events[] = {sm::EV_ENROLLED, sm::EV_GRANT_OK, sm::EV_BROKER_UNREACHABLE,
                                sm::EV_DISCONNECT, sm::EV_POSTURE_FAIL};
    for (int i = 0; i < 300; ++i) {
        controller->_apply(events[i % 5], "reason " + std::to_string(i));
        controller->grant_cache().store(Json{{"home_site_id", "hq"}}, clock);
        // Odd rounds report "pass" and even ones "warn", so the last round, 299, leaves the "pass"
        // checked after the join.
        controller->_adopt_heartbeat(
            Json{{"posture_verdict", i % 2 ? "pass" : "warn"}, {"preferred_site_id", "s"}});
        controller->agent_policy().adopt(Json{{"heartbeat_interval_seconds", 20 + i % 3}});
        controller->_note_broker(i % 2 == 0, "down");
    }
    // Must come before the joins, as the readers loop until they see it.
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(to_json(controller->status())["posture"]["verdict"], "pass");  // i = 299
}
