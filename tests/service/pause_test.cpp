// The pause, the full-tunnel choice, the leftover pass's refusals and the kill
// switch's address book, on a controller with a test clock and no broker.
#include <gtest/gtest.h>

#include <atomic>

#include <unistd.h>

#include "agent_controller.h"
#include "platform/backends/tunnel_backend.h"
#include "platform/platform_dispatch.h"
#include "step_recorder.h"
#include "support/regex_match.h"
#include "support/test_support.h"
#include "tunnel/fake_backend.h"
#include "tunnel/site_plan.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/errors.h"

namespace pd = quillmarsh::platform_dispatch;
namespace constants = quillmarsh::constants;
using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// Runs a real controller on temporary config and state folders, with a clock the tests move by
// hand and a resolver that knows a single host name. Tests act through the controller's own calls,
// then compare the JSON answer or status, and sometimes the saved configuration, with exact
// values. The clock and resolver are handed over in make(), so a test can change the time under a
// controller that already exists. Dry run is set for the whole fixture; the tests that need the
// privileged path lift it with an inner ScopedEnv before they build their controller.
class PauseTest : public ::testing::Test {
  protected:
    std::unique_ptr<AgentController> make(Json config = quillmarsh::config::DEFAULTS()) {
        auto options = quillmarsh::testing::options_with_defaults();
        options.config = std::move(config);
        // Reads the atomic on each call instead of copying a value, so moving `clock` takes effect
        // at once. The lambda holds `this`, so the controller must not outlive the fixture.
        options.clock = [this] { return clock.load(); };
        options.names = std::make_shared<quillmarsh::host_resolution::HostResolver>(
            [](const std::string& host) -> std::vector<std::string> {
                // Any other name gets an empty answer, so results here never depend on real DNS.
                if (host == "peer.corp.example") return {"192.0.2.10", "192.0.2.11"};
                return {};
            });
        auto controller = std::make_unique<AgentController>(std::move(options));
        controller->load_state();
        return controller;
    }

    // Whole seconds of this size are exact in a double, which lets the tests compare with ==:
    // 1'800'000'000 + 900 is precisely 1'800'000'900.
    std::atomic<double> clock{1'800'000'000.0};
    // Must stay above the ScopedEnv members: they are initialised in declaration order and build
    // their paths from it.
    TempDir dir;
    ScopedEnv config_env{"QUILLMARSH_AGENT_CONFIG_DIR", (dir / "etc").string()};
    ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR", (dir / "state").string()};
    ScopedEnv dry_env{"QUILLMARSH_AGENT_DRYRUN", "1"};
};

}  // namespace

TEST_F(PauseTest, BoundsOfTheRequestedPause) {
    // Zero and negative requests are not raised to the minimum: -30 gives the maximum, while 1
    // gives the minimum. 900 comes back unchanged, so it has to lie between the two constants.
    const struct {
        std::optional<long long> asked;
        std::optional<long long> lasts;  // none: no pause at all
    } rows[] = {
        {std::nullopt, std::nullopt},
        {0, constants::PAUSE_MAX_SECONDS},  // until the sign-in ends; no session here
        {-30, constants::PAUSE_MAX_SECONDS},
        {1, constants::PAUSE_MIN_SECONDS},
        {constants::PAUSE_MIN_SECONDS - 1, constants::PAUSE_MIN_SECONDS},
        {900, 900},
        {constants::PAUSE_MAX_SECONDS + 1, constants::PAUSE_MAX_SECONDS},
        {1'000'000'000'000LL, constants::PAUSE_MAX_SECONDS},
    };
    for (const auto& row : rows) {
        // The folders are shared by all rows. Each row runs the clock past the end of its own
        // pause, so no pause is still in force when the next controller loads its state.
        auto c = make();
        const Json status = c->connection().disconnect(row.asked);
        const std::string label = row.asked ? std::to_string(*row.asked) : "none";
        if (!row.lasts) {
            EXPECT_FALSE(c->paused_now()) << label;
            EXPECT_EQ(status["paused"], false) << label;
            EXPECT_TRUE(status["paused_until"].is_null()) << label;
            continue;
        }
        EXPECT_TRUE(c->paused_now()) << label;
        EXPECT_EQ(status["paused"], true) << label;
        // The clock has already been moved by earlier rows, so the expected end is counted from
        // its present reading and not from the starting value.
        EXPECT_EQ(status["paused_until"].get<double>(), clock.load() + *row.lasts) << label;
        // Checks only the 24-hour shape, 00:00 to 23:59, which keeps the test independent of the
        // time zone.
        EXPECT_TRUE(quillmarsh::testing::regex_full_match(
            status["paused_until_text"].get<std::string>(), "([01][0-9]|2[0-3]):[0-5][0-9]"))
            << status["paused_until_text"];
        // The pause is one field and one question: it ends when its time passes.
        clock = clock.load() + static_cast<double>(*row.lasts) - 1;
        // For the 900 row the clock now stands at 899 seconds: still paused. One second later it
        // equals paused_until and the pause is over, so the end itself is excluded.
        EXPECT_TRUE(c->paused_now()) << label;
        clock = clock.load() + 1;
        EXPECT_FALSE(c->paused_now()) << label;
        EXPECT_EQ(to_json(c->status())["paused"], false) << label;
        EXPECT_TRUE(to_json(c->status())["paused_until_text"].is_null()) << label;
    }
}

TEST_F(PauseTest, APlainDisconnectKeepsAnEarlierPause) {
    auto c = make();
    c->connection().disconnect(600);
    const double until = to_json(c->status())["paused_until"].get<double>();
    // No duration means "disconnect, say nothing about pausing", unlike 0, which asks for the
    // longest pause. The earlier end time must come through unchanged.
    c->connection().disconnect(std::nullopt);
    EXPECT_EQ(to_json(c->status())["paused_until"].get<double>(), until);
    EXPECT_TRUE(c->paused_now());
    EXPECT_EQ(to_json(c->status())["state"], "unenrolled");  // nothing to disconnect from
}

TEST_F(PauseTest, ConnectWithoutEnrolmentIsRefusedAndTheTickStaysIdle) {
    auto c = make();
    EXPECT_THROW(c->connect(), quillmarsh::NotEnrolled);
    // The same lack of enrolment that makes connect() throw is an ordinary state for the loop, so
    // tick() answers instead of throwing.
    EXPECT_EQ(c->tick()["action"], "idle");
}

TEST_F(PauseTest, FullTunnelFollowsTheUserUnlessTheOrgPinsIt) {
    auto c = make();
    EXPECT_EQ(c->connection().tunnel_mode(), "split_include");
    Json chosen = c->connection().set_full_tunnel(true);
    EXPECT_EQ(chosen, Json::parse(R"({"full_tunnel": true, "refused": false, "reason": null})"));
    EXPECT_EQ(to_json(c->status())["tunnel_mode"], "full");
    EXPECT_EQ(quillmarsh::config::load()["full_tunnel"], true);  // saved, survives a restart

    c->agent_policy().configure(dir / "state" / "agent_policy.json");
    // An ASSERT, because the refusals below mean nothing unless the policy was really adopted.
    ASSERT_TRUE(c->agent_policy().adopt(Json{{"full_tunnel", "forbidden"}}));
    // Asks for the value that is already saved as true. The answer still says false, because it
    // reports the mode in force under the policy and not the stored choice.
    const Json refused = c->connection().set_full_tunnel(true);
    EXPECT_EQ(refused["refused"], true);
    EXPECT_EQ(refused["full_tunnel"], false);  // the value in force
    EXPECT_EQ(refused["reason"],
              "Your workplace decides whether everything goes through the firewall on this "
              "device, so this can't be changed here.");
    EXPECT_EQ(c->connection().tunnel_mode(), "split_include");
    // The user's own choice is kept and applies again once the org stops pinning.
    EXPECT_EQ(quillmarsh::config::load()["full_tunnel"], true);
    // Only the policy changes here, with no new set_full_tunnel() call, so a return to "full" can
    // come only from the saved choice.
    ASSERT_TRUE(c->agent_policy().adopt(Json{{"full_tunnel", "user_choice"}}));
    EXPECT_EQ(c->connection().tunnel_mode(), "full");
}

TEST_F(PauseTest, LeftoverPassSaysWhyItDidNotLook) {
    {
        auto c = make();
        const Json report = c->settle_tunnel();
        EXPECT_EQ(report["looked"], false);
        EXPECT_EQ(report["reason"], "Not running the privileged part.");
    }
    // The dry-run half above has already been checked by now, even though a run without root is
    // reported as skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "the privileged path needs root";
    ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
    // A backend that cannot enumerate: never reported as "nothing found".
    struct Blind : pd::TunnelBackend {
        pd::WireGuardKeyPair generate_keypair() override { return {}; }
        void up(const std::string&, const std::string&) override {}
        void down(const std::string&) override {}
    };
    // Installed before make(), so the controller meets this backend from its first use; the
    // override lasts until the end of the test.
    pd::ScopedBackendOverride blind(pd::BackendKind::Tunnel, std::make_shared<Blind>());
    auto c = make();
    const Json report = c->settle_tunnel();
    EXPECT_EQ(report["looked"], false);
    EXPECT_EQ(report["reason"],
              "Quillmarsh couldn't check whether an earlier connection is still running on this "
              "device.");
}

TEST_F(PauseTest, LeftoverPassTakesDownOnlyWhatItCanAttribute) {
    if (::geteuid() != 0) GTEST_SKIP() << "the privileged path needs root";
    ScopedEnv real{"QUILLMARSH_AGENT_DRYRUN", std::nullopt};
    // All three names carry the same prefix, so a name alone cannot show which interface belongs
    // to the agent.
    const std::string ours = std::string(quillmarsh::site_plan::INTERFACE_PREFIX) + "0000beef";
    const std::string stuck = std::string(quillmarsh::site_plan::INTERFACE_PREFIX) + "0000dead";
    const std::string foreign = std::string(quillmarsh::site_plan::INTERFACE_PREFIX) + "0000f00d";
    struct Host : quillmarsh::testing::FakeTunnelBackend {
        std::optional<pd::ManagedInterfaces> managed_interfaces(const std::string&) override {
            pd::ManagedInterfaces found;
            for (const auto& [name, text] : interfaces) found.names.push_back(name);
            // `names` holds everything found and `managed` the part that can be attributed. Here
            // that is three names against two, which leaves `foreign` as the unattributed one.
            for (const auto& name : found.names)
                if (interfaces[name] != "planted") found.managed.push_back(name);
            found.complete = true;
            return found;
        }
    };
    auto host = std::make_shared<Host>();
    host->interfaces = {{ours, "config"}, {stuck, "config"}, {foreign, "planted"}};
    // down() on this one leaves the interface in place, which stands for a tunnel that refuses to
    // go.
    host->survives_down.insert(stuck);
    pd::ScopedBackendOverride backend(pd::BackendKind::Tunnel, host);

    auto c = make();
    const Json report = c->settle_tunnel();
    EXPECT_EQ(report["looked"], true);
    EXPECT_EQ(report["complete"], true);
    // `stuck` is attributed too, but it is still up after down(), so it must not be listed as
    // removed.
    EXPECT_EQ(report["removed"], Json::array({ours}));
    EXPECT_EQ(report["unattributed"], Json::array({foreign}));
    // Three were found and one went away; the count matches the two still standing, `stuck` and
    // `foreign`.
    EXPECT_EQ(report["held"].size(), 2u);
    EXPECT_EQ(report["reason"],
              "Your device is still connected to a work network from an earlier session, and "
              "Quillmarsh couldn't disconnect it.");
    EXPECT_FALSE(host->has(ours));
    EXPECT_TRUE(host->has(foreign));  // never touched
}

TEST_F(PauseTest, KillSwitchAddressBookUsesHeldAnswersOnly) {
    auto c = make();
    EXPECT_EQ(c->connection().peer_endpoints(), Json::array());  // no grant: nothing to except
    EXPECT_TRUE(c->connection().protected_routes().empty());

    // The rows differ on purpose: "b" has its port as a string, "c" repeats "a", and "d" has no
    // port at all.
    const Json grant = Json::parse(R"({
        "connectable": true,
        "sites": [{"site_id": "a", "target_host": "peer.corp.example", "target_port": 51820},
                  {"site_id": "b", "target_host": "198.51.100.4", "target_port": "51821"},
                  {"site_id": "c", "target_host": "peer.corp.example", "target_port": 51820},
                  {"site_id": "d", "target_host": "198.51.100.5"}],
        "allowed_apps": [{"host": "10.20.0.0/24"}, {"host": "files.corp.example"}]})");
    c->grant_cache().store(grant, clock.load());
    // The peer name was never resolved: the book has only the literal.
    EXPECT_EQ(c->connection().peer_endpoints(), Json::parse(R"([["198.51.100.4", 51821]])"));
    c->connection().settle_addresses(nullptr);  // resolves outside the lock, once
    EXPECT_EQ(c->connection().known_addresses("peer.corp.example"),
              (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    // "a" expands to both resolved addresses, "c" adds no duplicates, the string port of "b" comes
    // out as a number, and "d" is left out.
    EXPECT_EQ(
        c->connection().peer_endpoints(),
        Json::parse(R"([["192.0.2.10", 51820], ["192.0.2.11", 51820], ["198.51.100.4", 51821]])"));
    // Only the app given as a network becomes a route; the host name, which this resolver cannot
    // answer, adds none.
    EXPECT_EQ(c->connection().protected_routes(), std::vector<std::string>{"10.20.0.0/24"});
    c->connection().set_full_tunnel(true);
    EXPECT_EQ(c->connection().protected_routes(), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
}
