// One site's manager over a backend that keeps its interfaces in memory.
#include <gtest/gtest.h>

#include "fake_backend.h"
#include "grants.h"
#include "platform/platform_dispatch.h"
#include "support/test_support.h"
#include "tunnel/manager.h"
#include "tunnel/site_plan.h"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::testing;
using Fake = FakeTunnelBackend;

// Runs one tunnel manager through bring-up, keep, update, rebuild and teardown, and checks both
// the JSON it reports and what the in-memory backend saw. The fixture's backend, clock and sleep
// log are shared with the manager: its option callbacks read and advance the fixture's own fields,
// so settling takes no real time. A test usually sets the backend's fault flags first, reconciles,
// then compares the manager's recorded state with counters such as ups, syncs and downs. Those
// counters tell an in-place update from a rebuild.
constexpr double NOW = 1'700'000'100.0;

class Manager : public ::testing::Test {
  protected:
    // Plans a one-site grant and cuts that site's share out of it, so the manager gets its input
    // in the planner's own form. Changing only the key alters the peer, while changing the apps
    // alters the routes.
    Json site_grant(Json apps = Json::array({app("10.1.2.0/24", "hq")}),
                    const std::string& key = SERVER_KEY) {
        Json s = site("hq", "Head office");
        s["server_public_key"] = key;
        Json g = grant(Json::array({s}), apps);
        return site_plan::site_grant(g, site_plan::plan(g)["sites"][0]);
    }
    tunnel::ManagerOptions options(bool real = true) {
        tunnel::ManagerOptions o;
        o.clock = [] { return NOW; };
        // Reading the member on each call lets the sleep callback below move this clock. A wait
        // loop therefore reaches its deadline although nothing really sleeps.
        o.monotonic = [this] { return mono; };
        o.sleep = [this](double s) {
            sleeps.push_back(s);
            mono += s;
        };
        // Without this override the manager falls back on its default guard, which the dry-run
        // test depends on.
        if (real) o.may_mutate = [] { return true; };
        return o;
    }
    std::shared_ptr<tunnel::TunnelManager> make(bool real = true) {
        return std::make_shared<tunnel::TunnelManager>(backend, "qmwgtest", options(real));
    }

    // make() hands over the pointer held at that moment, so a test that replaces the backend must
    // do it before calling make().
    std::shared_ptr<Fake> backend = std::make_shared<Fake>();
    double mono = 100.0;
    std::vector<double> sleeps;
};

TEST_F(Manager, BringUpThenKeepThenUpdateInPlace) {
    auto m = make();
    // A first bring-up is also reported as a restart; the null reason is what sets it apart from a
    // rebuild of an existing interface.
    Json r = m->reconcile(site_grant(), PRIVATE_KEY, false, nullptr, nullptr, NOW);
    EXPECT_EQ(r["action"], "restart");
    EXPECT_TRUE(r["reason"].is_null());
    EXPECT_EQ(r["interface"], "qmwgtest");
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(r["liveness"], "carrying");
    EXPECT_EQ(r["dry_run"], false);
    EXPECT_FALSE(r.contains("removed"));
    EXPECT_NE(backend->config_of("qmwgtest").find("AllowedIPs = 10.1.2.0/24"), std::string::npos);
    EXPECT_TRUE(m->is_up());

    r = m->reconcile(site_grant(), PRIVATE_KEY, false, nullptr, nullptr, NOW);
    EXPECT_EQ(r["action"], "keep");
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(backend->ups, 1);

    // Only the server key differs from the previous grant, so the peer can be swapped in place:
    // ups stays at 1 while the new key shows up in the configuration.
    r = m->reconcile(site_grant(Json::array({app("10.1.2.0/24", "hq")}), OTHER_SERVER_KEY),
                     PRIVATE_KEY, false, nullptr, nullptr, NOW);
    EXPECT_EQ(r["action"], "update");
    EXPECT_TRUE(r["reason"].is_null());
    EXPECT_EQ(r["verified"], true);
    EXPECT_EQ(backend->ups, 1);
    EXPECT_NE(backend->config_of("qmwgtest").find(OTHER_SERVER_KEY), std::string::npos);
}

TEST_F(Manager, RefusedOrDeclinedSyncRebuildsAndSaysRestart) {
    for (auto mode : {Fake::SyncMode::Refuses, Fake::SyncMode::Declines}) {
        // A fresh backend for each mode starts the counters at zero. The expected numbers are then
        // one bring-up plus one rebuild, with a single sync attempt between them.
        backend = std::make_shared<Fake>();
        backend->sync_mode = mode;
        auto m = make();
        m->reconcile(site_grant(), PRIVATE_KEY);
        Json r = m->reconcile(site_grant(Json::array({app("10.1.2.0/24", "hq")}), OTHER_SERVER_KEY),
                              PRIVATE_KEY);
        EXPECT_EQ(r["action"], "restart");
        EXPECT_EQ(r["reason"], reconcile_action::RESTART_CHANGED_REASON);
        EXPECT_EQ(backend->ups, 2);
        EXPECT_EQ(backend->syncs, 1);
    }
}

TEST_F(Manager, ChangedResolutionRebuildsNeverSyncs) {
    auto m = make();
    const Json apps = Json::array({app("wiki.corp.example", "hq", "hostname")});
    m->reconcile(site_grant(apps), PRIVATE_KEY, false, nullptr,
                 Json{{"wiki.corp.example", {"10.9.0.5"}}});
    Json r = m->reconcile(site_grant(apps), PRIVATE_KEY, false, nullptr,
                          Json{{"wiki.corp.example", {"10.9.0.6"}}});
    EXPECT_EQ(r["action"], "restart");
    EXPECT_EQ(backend->syncs, 0);
    EXPECT_NE(backend->config_of("qmwgtest").find("10.9.0.6/32"), std::string::npos);
}

TEST_F(Manager, KeptInterfaceThatVanishedIsRebuilt) {
    auto m = make();
    m->reconcile(site_grant(), PRIVATE_KEY);
    // The grant does not change, so comparing configurations alone would answer keep; only a look
    // at the host can reveal the loss.
    backend->vanish("qmwgtest");
    CaptureStderr err;
    Json r = m->reconcile(site_grant(), PRIVATE_KEY);
    EXPECT_EQ(r["action"], "restart");
    EXPECT_TRUE(backend->has("qmwgtest"));
    EXPECT_EQ(backend->ups, 2);
}

// The heartbeat's liveness read notices a device that vanished between
// reconciles: the site stops counting as up, so the kill switch blocks its
// routes instead of trusting a tunnel that is gone.
TEST_F(Manager, LivenessReadCountsAVanishedInterfaceAsDown) {
    auto m = make();
    m->reconcile(site_grant(), PRIVATE_KEY);
    ASSERT_TRUE(m->is_up());
    backend->vanish("qmwgtest");
    CaptureStderr err;
    EXPECT_TRUE(m->observe_liveness().is_null());
    EXPECT_FALSE(m->is_up());
    EXPECT_FALSE(m->state().interface.has_value());
    // The next reconcile builds it again.
    m->reconcile(site_grant(), PRIVATE_KEY);
    EXPECT_TRUE(backend->has("qmwgtest"));
    EXPECT_EQ(backend->ups, 2);
}

TEST_F(Manager, BackendWithoutProbesKeepsWithNothingVerified) {
    // With neither probe available, verified is null, meaning not checked, which callers must not
    // read as false.
    backend->has_is_up = false;
    backend->has_state = false;
    auto m = make();
    Json r = m->reconcile(site_grant(), PRIVATE_KEY);
    EXPECT_EQ(r["action"], "restart");
    EXPECT_TRUE(r["verified"].is_null());
    EXPECT_TRUE(r["liveness"].is_null());
    r = m->reconcile(site_grant(), PRIVATE_KEY);
    EXPECT_EQ(r["action"], "keep");
    EXPECT_TRUE(r["verified"].is_null());
}

TEST_F(Manager, SuccessClaimedOverMissingInterfaceTearsDownAndRaises) {
    backend->up_claims_without_building = true;
    auto m = make();
    try {
        m->reconcile(site_grant(), PRIVATE_KEY);
        FAIL() << "no error";
    } catch (const TunnelError& e) {
        EXPECT_EQ(e.reason(), tunnel::NOT_PRESENT_REASON);
    }
    // The teardown runs even though the interface was never there, and the failed attempt leaves
    // no interface in the recorded state.
    EXPECT_EQ(backend->downs, 1);
    EXPECT_FALSE(m->is_up());
    EXPECT_FALSE(m->state().interface);
}

TEST_F(Manager, UpFailureAndRenderFailurePropagateWithNothingRecorded) {
    backend->up_fails.insert("qmwgtest");
    auto m = make();
    EXPECT_THROW(m->reconcile(site_grant(), PRIVATE_KEY), TunnelError);
    EXPECT_FALSE(m->is_up());
    // The backend is still set to fail this interface, so the different exception type shows that
    // an empty app list is refused while the configuration is rendered.
    EXPECT_THROW(m->reconcile(site_grant(Json::array()), PRIVATE_KEY),
                 wg_config::TunnelConfigError);
    EXPECT_FALSE(m->is_up());
}

TEST_F(Manager, NoBackendForThePlatform) {
    // Holds an empty backend in the dispatch table for the length of the test, so the null passed
    // to the manager cannot be filled from the platform.
    platform_dispatch::ScopedBackendOverride none(platform_dispatch::BackendKind::Tunnel,
                                                  std::shared_ptr<platform_dispatch::Backend>());
    tunnel::TunnelManager m(nullptr, "qmwgtest", options());
    try {
        m.reconcile(site_grant(), PRIVATE_KEY);
        FAIL() << "no error";
    } catch (const TunnelError& e) {
        EXPECT_EQ(e.reason(), tunnel::NO_BACKEND_REASON);
    }
}

TEST_F(Manager, DryRunTouchesNothing) {
    ScopedEnv dry{"QUILLMARSH_AGENT_DRYRUN", "1"};
    auto m = make(false);  // the real guard decides
    Json r = m->reconcile(site_grant(), PRIVATE_KEY);
    EXPECT_EQ(r["action"], "restart");
    EXPECT_EQ(r["dry_run"], true);
    EXPECT_TRUE(r["verified"].is_null());
    EXPECT_TRUE(r["liveness"].is_null());
    // A dry run records the interface as if it had been built. That is why the second reconcile
    // answers keep and down() still returns a name, while the backend's call count stays at zero.
    EXPECT_TRUE(m->is_up());
    EXPECT_EQ(m->reconcile(site_grant(), PRIVATE_KEY)["action"], "keep");
    EXPECT_EQ(m->down(), "qmwgtest");
    EXPECT_FALSE(m->is_up());
    EXPECT_EQ(backend->calls, 0);
}

TEST_F(Manager, TeardownIsConfirmedByTheHost) {
    auto m = make();
    m->reconcile(site_grant(), PRIVATE_KEY);
    backend->down_raises = true;  // raises, but the interface is gone
    EXPECT_EQ(m->down(), "qmwgtest");
    EXPECT_FALSE(m->is_up());

    backend->down_raises = false;
    m->reconcile(site_grant(), PRIVATE_KEY);
    // Here down() does not raise, yet the interface stays. The manager goes by what the host
    // shows, so it returns nothing and keeps the interface recorded for a later attempt.
    backend->survives_down.insert("qmwgtest");
    EXPECT_EQ(m->down(), std::nullopt);
    EXPECT_TRUE(m->is_up());
    EXPECT_EQ(m->state().interface, "qmwgtest");
    EXPECT_EQ(m->down(), std::nullopt);  // a later try reads the host again
    EXPECT_EQ(m->down(), std::nullopt);
    // A null grant asks for the site to be dropped; removed stays false as long as the interface
    // survives.
    EXPECT_EQ(m->reconcile(nullptr, PRIVATE_KEY)["removed"], false);

    backend->survives_down.clear();
    Json dropped = m->reconcile(nullptr, PRIVATE_KEY);
    EXPECT_EQ(dropped["action"], "drop");
    EXPECT_EQ(dropped["removed"], true);
    EXPECT_TRUE(dropped["interface"].is_null());
    EXPECT_FALSE(m->down().has_value());  // nothing left to take down
}

TEST_F(Manager, BringUpWaitsBoundedlyForAFirstHandshake) {
    backend->handshake_at = 0;  // the peer never answers
    auto m = make();
    Json r = m->reconcile(site_grant(), PRIVATE_KEY);
    const int polls = static_cast<int>(liveness::SETTLE_SECONDS / liveness::SETTLE_POLL_SECONDS);
    // One read comes before the first sleep and one follows each sleep. If the limit held four
    // poll intervals, there would be four sleeps and five reads.
    EXPECT_EQ(backend->state_reads, polls + 1);
    ASSERT_EQ(sleeps.size(), static_cast<std::size_t>(polls));
    for (double s : sleeps) EXPECT_DOUBLE_EQ(s, liveness::SETTLE_POLL_SECONDS);
    EXPECT_EQ(r["liveness"], "never");
    EXPECT_TRUE(m->state().liveness["handshake_at"].is_null());

    // A heartbeat reading looks once, and a failing reading is stored as null.
    backend->state_reads = 0;
    backend->state_raises = true;
    EXPECT_TRUE(m->observe_liveness().is_null());
    EXPECT_EQ(backend->state_reads, 1);
    EXPECT_TRUE(m->liveness().is_null());
}

}  // namespace
