// The controller's network context over the real probe imitations (the
// appliance responder and the captive-portal imitation, on loopback) with a
// stateful fake of what the host observes and a hand-driven monotonic clock.
// Each imitation journals every request, so a test can tell a cached answer
// from a probe and show that the status path never dials.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_controller.h"
#include "netcontext/netcontext_support.h"
#include "netcontext/trust_eval.h"
#include "platform/backends/host_firewall.h"
#include "platform/backends/netcontext.h"
#include "platform/platform_dispatch.h"
#include "policy/kill_switch.h"
#include "support/test_support.h"
#include "tunnel/liveness.h"
#include "utils/config.h"
#include "utils/log_router.h"

namespace pd = quillmarsh::platform_dispatch;
namespace te = quillmarsh::netcontext::trust_eval;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::LabProcess;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// What the host sees; tests move the device by changing it.
class FakeNetwork : public pd::NetcontextBackend {
  public:
    // Returns a copy made under the lock, so a later set() cannot alter an observation already
    // handed out. The fail flag is checked first and wins over any stored value.
    Json observe() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (fail) throw std::runtime_error("netlink went away");
        return seen;
    }
    void set(Json value) {
        std::lock_guard<std::mutex> lock(mutex);
        seen = std::move(value);
    }
    std::mutex mutex;
    Json seen = Json::object();
    bool fail = false;
};

// Loopback stands in for the LANs, so that a gateway the appliance probe
// asks is never outside this machine. The appliance serves 127.0.0.0/16.
const Json LAN_A = {{"gateway_ip", "127.0.0.1"},
                    {"interface", "eth0"},
                    {"local_subnet", "127.0.0.0/24"},
                    {"dns_suffix", "corp.example"}};
// This gateway lies outside the /16 the appliance serves, so the box can be asked from here but
// cannot prove this network. It has an ssid where LAN_A has a dns_suffix, which lets the tests
// check both sources of network_name.
const Json LAN_B = {{"gateway_ip", "127.9.0.1"},
                    {"interface", "eth0"},
                    {"local_subnet", "127.9.0.0/24"},
                    {"ssid", "Cafe"}};

// A file that does not exist counts as 0 lines, because getline fails at once on a stream that did
// not open. An imitation that was never asked, and may have written no journal, therefore reads as
// zero hits.
std::size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ++n;
    return n;
}

// Holds one simulated device: its network, its clock, the two probe imitations and the controller
// under test. A test starts the imitations it needs first and calls make() afterwards, since
// make() reads their ports and pins the appliance only if it is already running.
class NetworkContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quillmarsh::log_router::reset_for_tests();
        quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Debug);
        network->set(LAN_A);
    }
    void TearDown() override {
        // The controller goes first, while the log router, the backend override and the clock it
        // reads through `this` are still there.
        controller.reset();
        quillmarsh::log_router::reset_for_tests();
    }

    void start_portal(const std::string& mode) {
        portal = std::make_unique<LabProcess>(
            CAPTIVE_PORTAL, std::vector<std::string>{"--mode", mode, "--bind", "127.0.0.1",
                                                     "--requests", (dir / "portal.log").string()});
    }
    std::string portal_url() const {
        return "http://127.0.0.1:" + std::to_string(portal->port()) + "/generate_204";
    }
    void start_appliance() {
        // Signs with the fixture's key, whose public half make() puts into the pin; with another
        // key the proof could not match.
        responder = std::make_unique<LabProcess>(
            APPLIANCE_RESPONDER,
            std::vector<std::string>{"--key", key.pem.string(), "--site", "hq", "--subnet",
                                     "127.0.0.0/16", "--bind", "127.0.0.1", "--requests",
                                     (dir / "appliance.log").string()});
    }

    AgentController& make(Json dns_servers = Json::array()) {
        quillmarsh::service::ControllerOptions options;
        // Without a started portal the probe URL is null, not a dead address.
        options.config = Json{{"captive_probe_url", portal ? Json(portal_url()) : Json(nullptr)},
                              {"captive_probe_expect", ""},
                              {"dns_servers", dns_servers}};
        // Captures the fixture, so `clock += n` in a test ages caches and proofs in the controller
        // without sleeping.
        options.monotonic = [this] { return clock; };
        controller = std::make_unique<AgentController>(std::move(options));
        // The policy gets its file before adopt() is called on it below.
        controller->agent_policy().configure(dir / "agent_policy.json");
        if (responder) {
            const Json pin = {
                {"site_id", "hq"},
                {"public_key", key.public_key},
                {"lan_endpoints", {"127.0.0.1:" + std::to_string(responder->port())}}};
            EXPECT_TRUE(
                controller->agent_policy().adopt(Json{{"pinned_appliances", Json::array({pin})}}));
        }
        return *controller;
    }

    std::size_t portal_hits() const { return lines_in(dir / "portal.log"); }
    std::size_t appliance_hits() const { return lines_in(dir / "appliance.log"); }
    std::string misc_log() {
        quillmarsh::log_router::flush_all();
        return quillmarsh::testing::read_text(dir / "log" / "misc.log");
    }
    // Goes through status(), the path that must not probe, so calling it between two hit counts
    // leaves them unchanged.
    static bool on_trusted(AgentController& c) { return to_json(c.status())["on_trusted_network"]; }

    TempDir dir;
    ScopedEnv box_switch{"QUILLMARSH_AGENT_BOX_IDENTITY", std::nullopt};
    // This variable takes precedence over the configured URL, as the sign-in block of the portal
    // test shows. A value left in the developer's environment would send the probes elsewhere.
    ScopedEnv portal_override{"QUILLMARSH_AGENT_CAPTIVE_PROBE_URL", std::nullopt};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    quillmarsh::testing::TestKey key = quillmarsh::testing::make_key(dir / "box.pem");
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
    // Must follow `network`, which it hands to the dispatcher. From here on, observations come
    // from the fake and not from the host.
    pd::ScopedBackendOverride backend{pd::BackendKind::Netcontext, network};
    double clock = 5000.0;
    std::unique_ptr<LabProcess> portal, responder;
    std::unique_ptr<AgentController> controller;
};

TEST_F(NetworkContextTest, StatusNeverDialsAndAPlatformClaimIsNoProof) {
    start_portal("redirect");
    start_appliance();
    auto& c = make();
    Json claimed = LAN_A;
    claimed["box_identity_verified"] = true;  // the host's word is not a proof
    // The claim is planted in the observation itself, so trust gained from it would show in the
    // very first status.
    network->set(claimed);

    // Asked three times, so that a probe started by an earlier status call would also show up in
    // the counts below.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(on_trusted(c));
    const Json verdict = c.network_trust().trust_verdict();
    EXPECT_EQ(verdict["trust"], te::UNTRUSTED);
    EXPECT_EQ(verdict["reason"], te::NOT_ASKED_REASON);
    EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(false, 0.0));
    // Both imitations are running and would have journaled a request, so zero means that nothing
    // was sent.
    EXPECT_EQ(portal_hits(), 0u);
    EXPECT_EQ(appliance_hits(), 0u);

    // No backend, or one that fails: an empty observation, untrusted.
    network->fail = true;
    EXPECT_EQ(c.network_trust().observe(), Json::object());
    // The reason moves from "not asked" to "nothing observed": a throwing backend is reported
    // differently from a network that simply has no proof yet.
    EXPECT_EQ(c.network_trust().trust_verdict()["reason"], te::NOTHING_OBSERVED_REASON);
    EXPECT_NE(misc_log().find("network observation failed: netlink went away"), std::string::npos);
}

TEST_F(NetworkContextTest, AProofCountsOnlyOnTheNetworkItWasTakenOnAndWithinItsLifetime) {
    start_portal("open");
    start_appliance();
    auto& c = make();

    // Unlike status(), network_context() does ask the appliance. The one hit counted below covers
    // this call and the status after it, which reuses the proof.
    Json tab = c.network_context();
    EXPECT_EQ(tab["on_trusted_network"], true) << tab.dump();
    EXPECT_EQ(tab["trust"], te::TRUSTED);
    EXPECT_EQ(tab["network_name"], "corp.example");
    EXPECT_EQ(tab["captive_portal"], false);
    EXPECT_EQ(tab["captive_checked"], true);
    EXPECT_EQ(tab["quality"], Json::object());
    EXPECT_TRUE(on_trusted(c));
    EXPECT_EQ(appliance_hits(), 1u);
    const std::string fp_a = tab["network_fingerprint"];

    // Moved: the office's proof does not follow the device, and status still
    // does not dial to find out.
    network->set(LAN_B);
    // The clock has not moved, so the proof is still fresh; the changed network alone makes it
    // useless.
    EXPECT_FALSE(on_trusted(c));
    EXPECT_EQ(appliance_hits(), 1u);
    tab = c.network_context();
    const std::string fp_b = tab["network_fingerprint"];
    EXPECT_NE(fp_a, fp_b);
    EXPECT_EQ(appliance_hits(), 2u);  // re-asked on the new network
    EXPECT_EQ(tab["trust"], te::UNTRUSTED);
    EXPECT_EQ(tab["reason"], te::NOT_PROVEN_REASON);  // asked, and false is passed as false
    EXPECT_EQ(tab["network_name"], "Cafe");
    EXPECT_NE(misc_log().find("network changed (" + fp_a + " -> " + fp_b +
                              "); re-asking the box to prove itself"),
              std::string::npos);

    // Back at the office: proved again, then the proof ages out for status.
    network->set(LAN_A);
    EXPECT_EQ(c.network_context()["on_trusted_network"], true);
    EXPECT_EQ(appliance_hits(), 3u);
    // 119 s after the proof it still counts, 121 s after it does not, which puts the limit between
    // the two. The unchanged hit count shows that status lets a proof lapse and does not renew it.
    clock += 119;
    EXPECT_TRUE(on_trusted(c));
    clock += 2;
    EXPECT_FALSE(on_trusted(c));
    EXPECT_EQ(appliance_hits(), 3u);
}

TEST_F(NetworkContextTest, TheCaptiveCacheLastsAMinuteOnOneNetworkAndAnEmptyFingerprintIsNoMove) {
    start_portal("open");
    auto& c = make();
    const Json first = c.network_trust().captive_state();
    EXPECT_EQ(first["state"], "open");
    EXPECT_EQ(portal_hits(), 1u);

    // The result is 59 s old here and still served from the cache; two seconds later, at 61 s, it
    // is probed again. That second probe restarts the age.
    clock += 59;
    c.network_trust().captive_state();
    EXPECT_EQ(portal_hits(), 1u);
    clock += 2;
    c.network_trust().captive_state();
    EXPECT_EQ(portal_hits(), 2u);

    // Nothing to identify the network by: not a move, the known one stays.
    network->set(Json::object());
    // With nothing observed, the context goes on reporting the last known fingerprint.
    const std::string fp_a = c.network_context()["network_fingerprint"];
    EXPECT_EQ(portal_hits(), 2u);
    EXPECT_EQ(fp_a, c.network_context()["network_fingerprint"]);
    // Rules out that the two equal values above were merely both empty.
    EXPECT_FALSE(fp_a.empty());

    // A real move re-probes a five-second-old result, and says so.
    clock += 5;
    // Five seconds is far inside the cache's minute, so the third hit can only come from the move.
    network->set(LAN_B);
    c.network_trust().captive_state();
    EXPECT_EQ(portal_hits(), 3u);
    EXPECT_NE(misc_log().find("network changed (" + fp_a + " -> "), std::string::npos);
    EXPECT_NE(misc_log().find("); re-probing for a captive portal"), std::string::npos);

    // A forced probe runs whatever the cache holds.
    c.network_trust().captive_state(std::nullopt, true);
    EXPECT_EQ(portal_hits(), 4u);
}

TEST_F(NetworkContextTest, ThePortalSentenceAndTimerFollowTheCachedResult) {
    start_portal("redirect");
    // Gets no --requests file, so probes sent to it do not add to portal_hits().
    auto portal_open = std::make_unique<LabProcess>(
        CAPTIVE_PORTAL, std::vector<std::string>{"--mode", "open", "--bind", "127.0.0.1"});
    const std::string open_url =
        "http://127.0.0.1:" + std::to_string(portal_open->port()) + "/generate_204";
    auto& c = make();

    // The tick's retry path: the probe runs (empty cache) and its sentence
    // is the one the lifecycle will show.
    const auto sentence = c.network_trust().captive_reason();
    ASSERT_TRUE(sentence.has_value());
    // This second question is answered from the cache, which is why the count below stays at 1.
    EXPECT_EQ(*sentence, c.network_trust().captive_state()["reason"]);
    EXPECT_EQ(portal_hits(), 1u);
    const Json tab = c.network_context();
    EXPECT_EQ(tab["captive_portal"], true);
    EXPECT_TRUE(tab["captive_portal_url"].is_string());

    EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(true, 0.0));
    clock += 30;
    EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(true, 30.0));

    {
        // The user signed in: the network is open now.
        ScopedEnv to_open{"QUILLMARSH_AGENT_CAPTIVE_PROBE_URL", open_url};
        c.network_trust().captive_state(std::nullopt, true);
        EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(false, 0.0));
        EXPECT_EQ(c.network_trust().captive_reason(), std::nullopt);
    }
    c.network_trust().captive_state(std::nullopt, true);
    clock += 10;
    // The timer starts when captive_now() first sees the portal, not when the probe found it. The
    // probe ran at 5030 and the first read at 5040 gives 0; the read at 5060 gives 20.
    EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(true, 0.0));  // restarted from zero
    clock += 20;
    EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(true, 20.0));

    // A portal on the next network is a new portal: its timer starts afresh.
    network->set(LAN_B);
    clock += 1;
    // The move makes the old result void, so this probes again. Without a restart the timer would
    // read 21 here.
    c.network_trust().captive_state();
    EXPECT_EQ(c.network_trust().captive_now(), std::make_pair(true, 0.0));
}

// A fleet whose up flag and liveness grade the test sets.
class GradedFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    bool any_up() const override { return up; }
    Json liveness() const override { return grade; }
    bool up = false;
    // A default Json is null, which stands for a handshake that could not be read.
    Json grade;
};

TEST_F(NetworkContextTest, DnsThroughTheTunnelOnlyWhenALiveTunnelCarriesConfiguredResolvers) {
    namespace lv = quillmarsh::liveness;
    struct Row {
        const char* name;
        Json dns;
        bool up;
        Json grade;
        Json expected;
    };
    const Json resolvers = Json::array({"10.99.0.53"});
    // The expected value has three states: true, false, and null for "cannot tell". "tunnel down"
    // also has a null grade but expects false, so the up flag has to be decided before the grade
    // is looked at.
    const std::vector<Row> rows = {
        {"no resolvers", Json::array(), true, lv::CARRYING, false},
        {"tunnel down", resolvers, false, nullptr, false},
        {"carrying", resolvers, true, lv::CARRYING, true},
        {"handshake unreadable", resolvers, true, nullptr, nullptr},
        {"never handshaken", resolvers, true, lv::NEVER, false},
        {"stale", resolvers, true, lv::STALE, false},
    };
    for (const auto& row : rows) {
        // A new fleet and controller for each row, so no row can be answered from what an earlier
        // one left behind.
        auto fleet = std::make_shared<GradedFleet>();
        fleet->up = row.up;
        fleet->grade = row.grade;
        quillmarsh::service::ControllerOptions options;
        options.config = Json{{"dns_servers", row.dns}};
        options.tunnel = fleet;
        AgentController c(std::move(options));
        EXPECT_EQ(c.network_trust().dns_through_tunnel(), row.expected) << row.name;
    }
}

// A firewall that takes every plan and reads back what it last took.
class AcceptingFirewall : public pd::HostFirewallBackend {
  public:
    Json apply(const Json&) override { return Json::object(); }
    void clear() override {}
    Json arm_kill_switch(const Json& rules) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The dumped rules double as the fingerprint that current() returns, so the same rules
        // read back the same and different rules read back differently.
        loaded = rules.dump();
        return Json::object();
    }
    bool disarm_kill_switch() override {
        std::lock_guard<std::mutex> lock(mutex);
        loaded.clear();
        return true;
    }
    std::pair<bool, std::string> kill_switch_capability() const override { return {true, ""}; }
    // Reports a null fingerprint when nothing is armed, which keeps "no switch loaded" apart from
    // any loaded rule set.
    std::optional<Json> current(bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        return Json{{"available", true},
                    {"fingerprint", loaded.empty() ? Json(nullptr) : Json(loaded)}};
    }
    std::mutex mutex;
    std::string loaded;
};

TEST_F(NetworkContextTest, ARequiredKillSwitchStandsAsideForAPortalOnlyForItsAllowance) {
    if (::geteuid() != 0) GTEST_SKIP() << "the privileged path needs root";
    namespace ks = quillmarsh::kill_switch;
    ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
    ScopedEnv token{"QUILLMARSH_AGENT_DEVICE_TOKEN", "device-token-for-tests"};
    pd::ScopedBackendOverride firewall{pd::BackendKind::HostFirewall,
                                       std::make_shared<AcceptingFirewall>()};
    start_portal("redirect");
    Json config = quillmarsh::config::DEFAULTS();
    config["broker_url"] = "https://203.0.113.7";
    config["captive_probe_url"] = portal_url();
    quillmarsh::service::ControllerOptions options;
    options.config = config;
    // Frozen at the same second the grant is stored with below, so the grant does not age. Only
    // the monotonic clock moves, and with it the portal's allowance.
    options.clock = [] { return 1'800'000'000.0; };
    options.monotonic = [this] { return clock; };
    // Resolves every name to no addresses, which keeps real DNS lookups out of the test.
    options.names = std::make_shared<quillmarsh::host_resolution::HostResolver>(
        [](const std::string&) { return std::vector<std::string>{}; });
    controller = std::make_unique<AgentController>(std::move(options));
    auto& c = *controller;
    c.load_state();
    c.agent_policy().configure(dir / "state" / "agent_policy.json");
    c.agent_policy().adopt(Json{{"kill_switch", "required"}, {"full_tunnel", "required"}});
    c.grant_cache().store(Json::parse(R"({"connectable": true,
        "sites": [{"site_id": "a", "target_host": "198.51.100.4", "target_port": 51820}],
        "allowed_apps": [{"host": "10.20.0.0/24", "host_kind": "ip"}]})"),
                          1'800'000'000.0);

    // Nothing known about a portal: the switch blocks.
    EXPECT_EQ(c.kill_switch_enforcer().reconcile().state, ks::STATE_ENGAGED);
    // The tick's retry finds the hotel's portal: the user gets time to sign in.
    ASSERT_TRUE(c.network_trust().captive_reason().has_value());
    // The portal's timer starts with this reconcile, as it is the first to look after the probe.
    // The allowance is therefore counted from the current clock value.
    auto plan = c.kill_switch_enforcer().reconcile();
    EXPECT_EQ(plan.state, ks::STATE_STANDBY);
    EXPECT_EQ(plan.reason, ks::REASON_PORTAL);
    // One second short of the allowance is still standby; the two seconds added later land one
    // second past it, so the pair brackets the limit.
    clock += ks::PORTAL_ALLOWANCE_SECONDS - 1;
    EXPECT_EQ(c.kill_switch_enforcer().reconcile().state, ks::STATE_STANDBY);
    // Time is up even though the portal is still there.
    clock += 2;
    EXPECT_EQ(c.kill_switch_enforcer().reconcile().state, ks::STATE_ENGAGED);
}

}  // namespace
