// The controller's kill switch over a stateful fake firewall that renders its
// ruleset as text, with faults injected: a refused ruleset, a table removed
// behind our back, a host that cannot be read, a disarm that fails.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "agent_controller.h"
#include "platform/backends/host_firewall.h"
#include "platform/linux/nft_ruleset.h"
#include "platform/platform_dispatch.h"
#include "step_recorder.h"
#include "support/test_support.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/http1.h"
#include "utils/log_router.h"

namespace pd = quillmarsh::platform_dispatch;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

constexpr const char* GUARD_FORBIDS =
    "Quillmarsh didn't change this device's firewall: the privileged service isn't running that "
    "part.";

class FakeFirewall : public pd::HostFirewallBackend {
  public:
    Json apply(const Json&) override { return Json::object(); }
    void clear() override {}
    Json arm_kill_switch(const Json& rules) override {
        if (on_arm) on_arm();
        std::lock_guard<std::mutex> lock(mutex);
        if (refuse)
            throw quillmarsh::PolicyRefused("refused by the fake", "The firewall said no.",
                                            {"block: refused"});
        const auto rendered = quillmarsh::os_linux::render_kill_switch("qm_killswitch", rules);
        if (!rendered.refusals.empty())
            throw quillmarsh::PolicyRefused("bad rules", "Bad rules.", rendered.refusals);
        table = rendered.text;
        ++arms;
        return Json::object();
    }
    bool disarm_kill_switch() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (disarm_fails) return false;
        table.clear();
        return true;
    }
    std::pair<bool, std::string> kill_switch_capability() const override { return {true, ""}; }
    bool prepare_recovery_socket(int) override {
        ++prepared;
        return true;
    }
    std::optional<Json> current(bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (unreadable) return Json{{"available", false}, {"fingerprint", nullptr}};
        return Json{
            {"available", true},
            {"fingerprint", table.empty() ? Json(nullptr)
                                          : Json(std::to_string(std::hash<std::string>{}(table)))}};
    }
    std::string loaded() {
        std::lock_guard<std::mutex> lock(mutex);
        return table;
    }

    std::mutex mutex;
    std::string table;  // empty: nothing loaded
    bool refuse = false, unreadable = false, disarm_fails = false;
    int arms = 0;
    std::atomic<int> prepared{0};
    std::function<void()> on_arm;  // runs before an arm takes effect
};

// A fleet whose only answers that matter here are whether a tunnel is up and
// which sites it carries.
class Fleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    bool any_up() const override { return up.load(); }
    std::set<std::string> active_sites() const override {
        if (!up.load()) return {};
        std::lock_guard<std::mutex> lock(mutex);
        return sites;
    }
    std::atomic<bool> up{false};
    mutable std::mutex mutex;
    std::set<std::string> sites{"a"};
};

const Json GRANT = Json::parse(R"({
    "connectable": true,
    "sites": [{"site_id": "a", "target_host": "198.51.100.4", "target_port": 51820}],
    "allowed_apps": [{"host": "10.20.0.0/24", "host_kind": "ip"}]})");

// Site a carries 10.20.0.0/24, site b 10.30.0.0/24.
const Json TWO_SITES = Json::parse(R"({
    "connectable": true,
    "sites": [{"site_id": "a", "target_host": "198.51.100.4", "target_port": 51820},
              {"site_id": "b", "target_host": "198.51.100.5", "target_port": 51820}],
    "allowed_apps": [{"host": "10.20.0.0/24", "host_kind": "ip", "site_id": "a"},
                     {"host": "10.30.0.0/24", "host_kind": "ip", "site_id": "b"}]})");

class KillSwitchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quillmarsh::log_router::reset_for_tests();
        quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Debug);
    }
    void TearDown() override { quillmarsh::log_router::reset_for_tests(); }

    std::unique_ptr<AgentController> make(const std::string& mode = "required") {
        auto options = quillmarsh::testing::options_with_defaults();
        Json config = quillmarsh::config::DEFAULTS();
        config["broker_url"] = "https://203.0.113.7";
        options.config = config;
        options.clock = [] { return 1'800'000'000.0; };
        options.tunnel = fleet;
        options.names = std::make_shared<quillmarsh::host_resolution::HostResolver>(
            [](const std::string&) { return std::vector<std::string>{}; });
        auto controller = std::make_unique<AgentController>(std::move(options));
        controller->load_state();
        controller->agent_policy().configure(dir / "state" / "agent_policy.json");
        controller->agent_policy().adopt(Json{{"kill_switch", mode}});
        controller->grant_cache().store(GRANT, 1'800'000'000.0);
        return controller;
    }

    std::string misc_log() {
        quillmarsh::log_router::flush_all();
        return quillmarsh::testing::read_text(dir / "log" / "misc.log");
    }

    static bool root() { return ::geteuid() == 0; }

    TempDir dir;
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    ScopedEnv token_env{"QUILLMARSH_AGENT_DEVICE_TOKEN", "device-token-for-tests"};
    ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
    std::shared_ptr<Fleet> fleet = std::make_shared<Fleet>();
    std::shared_ptr<FakeFirewall> host = std::make_shared<FakeFirewall>();
    pd::ScopedBackendOverride firewall{pd::BackendKind::HostFirewall, host};
};

}  // namespace

TEST_F(KillSwitchTest, StatusClaimsNothingBeforeTheFirstReconcile) {
    auto c = make();
    EXPECT_EQ(to_json(c->status())["kill_switch"], Json::parse(R"({"state": null, "engaged": false,
        "armed": null, "forced": null, "user_may_disable": null, "reason": null,
        "verified": null})"));
    c->kill_switch_enforcer().reconcile();
    const Json summary = to_json(c->status())["kill_switch"];
    EXPECT_FALSE(summary["state"].is_null());
    EXPECT_EQ(summary["forced"], true);
}

TEST_F(KillSwitchTest, DryRunNeverTouchesTheHostAndSaysSo) {
    ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
    auto c = make();
    for (int pass = 0; pass < 2; ++pass) {
        const auto plan = c->kill_switch_enforcer().reconcile();
        EXPECT_EQ(plan.state, quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
        EXPECT_EQ(plan.engaged, false);
        EXPECT_EQ(plan.reason, GUARD_FORBIDS);
        EXPECT_EQ(plan.enforcement.dry_run, true);
        EXPECT_EQ(plan.enforcement.applied, false);
        // Never armed, so every pass still wants the change.
        EXPECT_EQ(plan.enforcement.changed, true) << pass;
    }
    EXPECT_EQ(host->arms, 0);
    EXPECT_EQ(c->settle_pf_anchors(),
              Json::parse(R"({"changed": false, "reason": "Not running the privileged part."})"));
    EXPECT_EQ(c->settle_kill_switch(),
              Json::parse(R"({"cleared": false, "reason": "Not running the privileged part."})"));
}

TEST_F(KillSwitchTest, AnUnenrolledDeviceIsPlannedAsForbidden) {
    ScopedEnv no_token{"QUILLMARSH_AGENT_DEVICE_TOKEN", std::nullopt};
    ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
    auto c = make("user_choice");
    ASSERT_EQ(c->state(), "unenrolled");
    ASSERT_EQ(c->kill_switch_enforcer().set_choice(true)["refused"], false);
    const Json plan = c->kill_switch();
    EXPECT_EQ(plan["state"], "off");
    EXPECT_EQ(plan["armed"], false);
}

TEST_F(KillSwitchTest, ArmsVerifiesAndRearmsAfterDrift) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    auto c = make();
    auto plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "engaged");
    EXPECT_EQ(plan.enforcement.applied, true);
    EXPECT_EQ(plan.enforcement.changed, true);
    EXPECT_EQ(plan.enforcement.verified, true);
    const std::string loaded = host->loaded();
    EXPECT_NE(
        loaded.find(
            "ip daddr 198.51.100.4 udp dport 51820 meta mark and 0x51ff0000 == 0x51ff0000 accept"),
        std::string::npos);
    EXPECT_NE(loaded.find("ip daddr 203.0.113.7 tcp dport 443 accept"), std::string::npos);
    EXPECT_NE(loaded.find("ip daddr 10.20.0.0/24 drop"), std::string::npos);
    EXPECT_NE(misc_log().find("kill switch armed"), std::string::npos);

    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.enforcement.changed, false);
    EXPECT_EQ(plan.enforcement.reason, "Already in force; nothing changed.");
    EXPECT_EQ(host->arms, 1);

    // Someone else removed our table: noticed, logged, loaded again.
    host->disarm_kill_switch();
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "engaged");
    EXPECT_EQ(plan.enforcement.changed, true);
    EXPECT_EQ(plan.enforcement.verified, true);
    EXPECT_EQ(host->arms, 2);
    EXPECT_EQ(host->loaded(), loaded);
    EXPECT_NE(misc_log().find("the kill switch is no longer loaded as we left it; reapplying it"),
              std::string::npos);

    // A host that cannot be read is not taken for one that lost the rules.
    host->unreadable = true;
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.enforcement.applied, true);
    EXPECT_FALSE(plan.enforcement.verified.has_value());
    EXPECT_EQ(plan.enforcement.reason, "Already in force; this device couldn't be re-checked.");
    EXPECT_EQ(host->arms, 2);
    EXPECT_TRUE(to_json(c->status())["kill_switch"]["verified"].is_null());

    // The tunnel comes back: the switch stands by and the block goes.
    host->unreadable = false;
    fleet->up = true;
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "standby");
    EXPECT_EQ(plan.enforcement.applied, true);
    EXPECT_TRUE(host->loaded().empty());
    EXPECT_NE(misc_log().find("kill switch disarmed"), std::string::npos);
}

TEST_F(KillSwitchTest, WhenTheHostDoesNotCarryThePlanItIsUnenforceable) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    auto c = make();
    host->refuse = true;
    auto plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
    EXPECT_EQ(plan.engaged, false);
    EXPECT_EQ(plan.reason, "The firewall said no.");
    EXPECT_EQ(plan.enforcement.refusals, std::vector<std::string>{"block: refused"});
    EXPECT_EQ(plan.enforcement.applied, false);
    EXPECT_NE(misc_log().find("kill switch refused: refused by the fake"), std::string::npos);
    const Json summary = to_json(c->status())["kill_switch"];
    EXPECT_EQ(summary["state"], quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
    EXPECT_EQ(summary["engaged"], false);

    // A refusal leaves the switch unarmed, so the next pass tries again.
    host->refuse = false;
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "engaged");
    EXPECT_EQ(host->arms, 1);

    // Blocking that cannot be stopped is reported, not hidden.
    host->disarm_fails = true;
    fleet->up = true;
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
    EXPECT_EQ(plan.reason, "Quillmarsh couldn't stop blocking traffic on this device.");

    // With no backend left, the block that could not be lifted stays reported.
    pd::ScopedBackendOverride none(pd::BackendKind::HostFirewall, std::shared_ptr<pd::Backend>());
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.reason, "Quillmarsh can't program the firewall on this operating system yet.");
    // A platform without a firewall backend says so, whatever the plan wanted.
    plan = make()->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
    EXPECT_EQ(plan.reason,
              "Quillmarsh can't block traffic when your firewall is unreachable on this operating "
              "system yet.");
}

TEST_F(KillSwitchTest, TheLastKnownWayBackIsReusedWhenTheGrantIsGone) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    auto c = make();
    fleet->up = true;
    EXPECT_EQ(c->kill_switch_enforcer().reconcile().state, "standby");
    // The tunnel is lost and the grant with it: nothing in the address book.
    fleet->up = false;
    c->grant_cache().clear();
    ASSERT_EQ(c->connection().peer_endpoints(), Json::array());
    ASSERT_TRUE(c->connection().protected_routes().empty());
    const auto plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "engaged");
    EXPECT_NE(
        host->loaded().find(
            "ip daddr 198.51.100.4 udp dport 51820 meta mark and 0x51ff0000 == 0x51ff0000 accept"),
        std::string::npos);
    EXPECT_NE(host->loaded().find("ip daddr 10.20.0.0/24 drop"), std::string::npos);
}

// Any tunnel being up is not enough: a site that is down keeps its routes
// blocked while another site carries its own.
TEST_F(KillSwitchTest, ASiteThatIsDownStaysBlockedWhileAnotherIsUp) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    auto c = make();
    c->grant_cache().store(TWO_SITES, 1'800'000'000.0);
    fleet->up = true;
    auto plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "engaged");
    EXPECT_EQ(plan.desired["block"], Json::array({"10.30.0.0/24"}));
    EXPECT_NE(host->loaded().find("ip daddr 10.30.0.0/24 drop"), std::string::npos);
    EXPECT_EQ(host->loaded().find("10.20.0.0/24"), std::string::npos);

    {
        std::lock_guard<std::mutex> lock(fleet->mutex);
        fleet->sites = {"a", "b"};
    }
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "standby");
    EXPECT_TRUE(host->loaded().empty());
}

// An armed switch follows every change of what it must block: the primary
// site going down while a branch was already blocked, and full tunnel turned
// on, each load the new rules at once instead of keeping the old list.
TEST_F(KillSwitchTest, AnArmedPlanIsReplacedWhenItsRulesChange) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    auto c = make();
    c->grant_cache().store(TWO_SITES, 1'800'000'000.0);
    fleet->up = true;
    auto plan = c->kill_switch_enforcer().reconcile();
    ASSERT_EQ(plan.desired["block"], Json::array({"10.30.0.0/24"}));
    ASSERT_EQ(host->arms, 1);

    fleet->up = false;  // the primary goes down too
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, "engaged");
    EXPECT_EQ(plan.enforcement.changed, true);
    EXPECT_EQ(host->arms, 2);
    EXPECT_NE(host->loaded().find("ip daddr 10.20.0.0/24 drop"), std::string::npos)
        << host->loaded();
    EXPECT_NE(host->loaded().find("ip daddr 10.30.0.0/24 drop"), std::string::npos);

    ASSERT_EQ(c->connection().set_full_tunnel(true)["refused"], false);
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.desired["block"], Json::array({"0.0.0.0/0", "::/0"}));
    EXPECT_NE(host->loaded().find("ip daddr 0.0.0.0/0 drop"), std::string::npos) << host->loaded();

    // Nothing changed since: no reload.
    const int arms = host->arms;
    plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.enforcement.changed, false);
    EXPECT_EQ(host->arms, arms);
}

TEST_F(KillSwitchTest, StartUpClearsAStaleSwitchAndNeverRestoresIt) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    host->table = "table inet qm_killswitch { left by a dead run }";
    auto c = make();
    EXPECT_EQ(c->settle_pf_anchors(), Json::parse(R"({"changed": false, "reason": null})"));
    EXPECT_EQ(c->settle_kill_switch(), Json::parse(R"({"cleared": true, "reason": null})"));
    EXPECT_TRUE(host->loaded().empty());
    EXPECT_EQ(host->arms, 0);
    // Nothing there: nothing is reported cleared. A host that cannot be read
    // still gets the removal, and its report.
    EXPECT_EQ(c->settle_kill_switch(), Json::parse(R"({"cleared": false, "reason": null})"));
    host->unreadable = true;
    EXPECT_EQ(c->settle_kill_switch(), Json::parse(R"({"cleared": true, "reason": null})"));
    host->unreadable = false;

    host->disarm_fails = true;
    EXPECT_EQ(c->settle_kill_switch()["reason"], "Quillmarsh couldn't clear an old block.");
    pd::ScopedBackendOverride none(pd::BackendKind::HostFirewall, std::shared_ptr<pd::Backend>());
    EXPECT_EQ(c->settle_kill_switch(),
              Json::parse(R"({"cleared": false, "reason": "No firewall backend here."})"));
}

TEST_F(KillSwitchTest, ReadingReconcilesFirstAndTheUserChoiceIsKeptUnlessPinned) {
    ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
    auto c = make("user_choice");
    EXPECT_EQ(c->kill_switch()["state"], "off");
    fleet->up = false;
    const Json set = c->kill_switch_enforcer().set_choice(true);
    EXPECT_EQ(set["refused"], false);
    EXPECT_EQ(set["kill_switch"], true);
    // Takes effect at once, with no broker: here the guard keeps it from the host.
    EXPECT_EQ(set["state"], quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
    EXPECT_EQ(quillmarsh::config::load()["kill_switch"], true);
    // Reading reflects the tunnel coming up without any other call in between.
    fleet->up = true;
    EXPECT_EQ(c->kill_switch()["state"], "standby");

    c->agent_policy().adopt(Json{{"kill_switch", "forbidden"}});
    const Json refused = c->kill_switch_enforcer().set_choice(true);
    EXPECT_EQ(refused["refused"], true);
    EXPECT_EQ(refused["kill_switch"], false);
    EXPECT_EQ(refused["state"], "standby");  // the last plan's, not a new one
    EXPECT_EQ(refused["reason"],
              "Your workplace decides whether this device blocks traffic when your firewall "
              "can't be reached, so this can't be changed here.");
    c->agent_policy().adopt(Json{{"kill_switch", "user_choice"}});
    c->kill_switch_enforcer().set_choice(false);
    c->agent_policy().adopt(Json{{"kill_switch", "required"}});
    EXPECT_EQ(c->kill_switch_enforcer().set_choice(false)["kill_switch"], true);
    EXPECT_EQ(quillmarsh::config::load()["kill_switch"], false);  // stored value untouched
}

TEST_F(KillSwitchTest, OnceTheShutdownBeganAReconcileInFlightCannotReArmTheSwitch) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    auto c = make();
    // The reconcile is inside its arm when the teardown clears the switch.
    std::promise<void> arming, release;
    auto released = release.get_future().share();
    std::atomic<bool> held{false};
    host->on_arm = [&, released] {
        if (held.exchange(true)) return;
        arming.set_value();
        released.wait();
    };
    std::thread pass([&] { c->kill_switch_enforcer().reconcile(); });
    arming.get_future().wait();
    c->begin_shutdown();
    std::thread teardown([&] { c->settle_kill_switch(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release.set_value();
    pass.join();
    teardown.join();
    EXPECT_TRUE(host->loaded().empty());

    // Later passes and readers plan, but leave the host alone.
    const auto plan = c->kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, quillmarsh::constants::KILL_SWITCH_UNENFORCEABLE);
    EXPECT_EQ(plan.reason, quillmarsh::service::SERVICE_STOPPING_REASON);
    EXPECT_EQ(plan.enforcement.applied, false);
    EXPECT_TRUE(host->loaded().empty());
    EXPECT_EQ(host->arms, 1);
}

namespace {

// A loopback listener that only counts the connections it accepts.
struct Listener {
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

// Opens a plain connection to host:port; true when it connected.
bool reaches(const std::string& host, int port) {
    namespace http1 = quillmarsh::http1;
    http1::Limits limits;
    limits.idle = std::chrono::milliseconds(1500);
    try {
        http1::Connection::open(
            http1::parse_url("http://" + host + ":" + std::to_string(port) + "/"), nullptr, limits);
        return true;
    } catch (const http1::Error&) {
        return false;
    }
}

}  // namespace

// While the switch blocks, the broker is reached at the addresses its rules
// let through and the captive probe at the addresses held before the block,
// with its sockets readied for its own opening; neither name is looked up.
// Once the switch stands by, the names are theirs again.
TEST_F(KillSwitchTest, WhileBlockingTheWayBackUsesTheRulesAddresses) {
    if (!root()) GTEST_SKIP() << "the privileged path needs root";
    Listener broker, probe;
    std::atomic<int> lookups{0};
    auto options = quillmarsh::testing::options_with_defaults();
    Json config = quillmarsh::config::DEFAULTS();
    config["broker_url"] = "https://broker.lab.invalid:" + std::to_string(broker.port);
    config["captive_probe_url"] =
        "http://probe.lab.invalid:" + std::to_string(probe.port) + "/generate_204";
    options.config = config;
    options.clock = [] { return 1'800'000'000.0; };
    options.tunnel = fleet;
    options.names =
        std::make_shared<quillmarsh::host_resolution::HostResolver>([&lookups](const std::string&) {
            ++lookups;
            return std::vector<std::string>{"127.0.0.1"};
        });
    auto c = std::make_unique<AgentController>(std::move(options));
    c->load_state();
    c->agent_policy().configure(dir / "state" / "agent_policy.json");
    c->agent_policy().adopt(Json{{"kill_switch", "required"}});
    c->grant_cache().store(GRANT, 1'800'000'000.0);

    c->connection().settle_addresses(
        Json::object());  // what a connect does before blocking can start
    EXPECT_GE(lookups.load(), 2);
    Json plan = c->kill_switch();
    ASSERT_EQ(plan["state"], "engaged") << plan.dump();
    EXPECT_EQ(plan["desired"]["hosts"], Json::array({"127.0.0.1"}));
    EXPECT_NE(host->loaded().find("tcp dport " + std::to_string(probe.port) +
                                  " meta mark and 0x51ff0000 == 0x51ff0000 accept"),
              std::string::npos)
        << host->loaded();

    EXPECT_TRUE(reaches("broker.lab.invalid", broker.port));
    EXPECT_EQ(host->prepared.load(), 0);  // the broker has an opening of its own
    EXPECT_TRUE(reaches("probe.lab.invalid", probe.port));
    EXPECT_EQ(host->prepared.load(), 1);

    // Standing by: nothing is held, so an unknown name is looked up again
    // (and, being reserved, found nowhere).
    fleet->up = true;
    plan = c->kill_switch();
    ASSERT_EQ(plan["state"], "standby");
    EXPECT_FALSE(reaches("broker.lab.invalid", broker.port));
    EXPECT_EQ(host->prepared.load(), 1);
}
