// The fleet over managers on an in-memory backend: containment of one site's
// failure, concurrency and order, held leftovers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_backend.h"
#include "grants.h"
#include "tunnel/fleet.h"
#include "tunnel/site_plan.h"

namespace {

using namespace quillmarsh;
using namespace quillmarsh::testing;
using tunnel::MultiTunnelManager;

// The fake backend's handshake is 100 seconds older than this, an age that grades as carrying.
constexpr double FLEET_NOW = 1'700'000'100.0;

// The clock stands still and sleep returns at once, so results don't depend on real time and waits
// inside the manager cost nothing.
tunnel::ManagerOptions real_options() {
    tunnel::ManagerOptions o;
    o.clock = [] { return FLEET_NOW; };
    o.may_mutate = [] { return true; };
    o.sleep = [](double) {};
    return o;
}

// A manager that can be slowed down or made to fail, and records where it ran.
class ProbedManager : public tunnel::TunnelManager {
  public:
    // Shared by the managers of one fixture. The counters are atomic because they change outside
    // the lock, while the maps and sets are used under the mutex during a reconcile.
    struct Probe {
        std::atomic<int> running{0};
        std::atomic<int> most{0};
        std::mutex mutex;
        std::map<std::string, std::thread::id> threads;
        // The bring-up deadline each site's thread was given.
        std::map<std::string, std::optional<std::chrono::steady_clock::time_point>> deadlines;
        std::map<std::string, int> delay_ms;
        std::set<std::string> raise;
        std::set<std::string> raise_other;  // throws something not a std::exception
    };
    ProbedManager(std::shared_ptr<FakeTunnelBackend> backend, const std::string& interface,
                  Probe& probe)
        : TunnelManager(backend, interface, real_options()), probe_(probe) {}

    Json reconcile(const Json& grant, const std::string& key, bool full, const Json& resolvers,
                   const Json& resolved, std::optional<double> now) override {
        int delay = 0;
        bool raise = false, raise_other = false;
        {
            // The settings are copied out and the lock is released before the sleep. Holding it
            // longer would make the sites run one after another and hide the concurrency being
            // measured.
            std::lock_guard lock(probe_.mutex);
            probe_.threads[interface_name()] = std::this_thread::get_id();
            probe_.deadlines[interface_name()] =
                platform_dispatch::SharedBringUpDeadline::current();
            // A site without an entry gets 0 from the map and is not delayed.
            delay = probe_.delay_ms[interface_name()];
            raise = probe_.raise.count(interface_name()) > 0;
            raise_other = probe_.raise_other.count(interface_name()) > 0;
        }
        const int now_running = ++probe_.running;
        // Raises most to the highest count seen. If another thread changes it first, the failed
        // exchange reloads seen and the loop checks again: with 5 running and a stored 3 that has
        // just become 6, it stops and leaves the 6.
        for (int seen = probe_.most; now_running > seen;)
            if (probe_.most.compare_exchange_weak(seen, now_running)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Comes before the throws, so a failing site doesn't stay in the running count.
        --probe_.running;
        if (raise) throw std::logic_error("unexpected failure");
        // An int is not a std::exception, so only a catch-all handler can contain it.
        if (raise_other) throw 42;
        return TunnelManager::reconcile(grant, key, full, resolvers, resolved, now);
    }

  private:
    Probe& probe_;
};

class Fleet : public ::testing::Test {
  protected:
    // The factory holds a pointer to this fixture, so the fleet must not outlive the test.
    std::shared_ptr<MultiTunnelManager> make() {
        return std::make_shared<MultiTunnelManager>(
            backend,
            [this](const std::string& interface) {
                // Throws before a manager exists, which is a different failure from one raised
                // inside reconcile.
                if (factory_raises.count(interface)) throw std::runtime_error("factory broke");
                return std::make_shared<ProbedManager>(backend, interface, probe);
            },
            real_options());
    }
    static Json sites(int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back(site("s" + std::to_string(i), "Site " + std::to_string(i)));
        return list;
    }
    static Json apps_for(int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i)
            list.push_back(app("10." + std::to_string(i) + ".0.0/16", "s" + std::to_string(i)));
        return list;
    }
    static std::string iface(const std::string& id) { return site_plan::interface_for(id); }
    // The plain case: no full tunnel, no resolvers, no resolved names and the fixed time.
    Json reconcile(MultiTunnelManager& fleet, const Json& g) {
        return fleet.reconcile(g, PRIVATE_KEY, false, nullptr, Json::object(), FLEET_NOW);
    }

    std::shared_ptr<FakeTunnelBackend> backend = std::make_shared<FakeTunnelBackend>();
    ProbedManager::Probe probe;
    std::set<std::string> factory_raises;
};

TEST_F(Fleet, NotConnectableGrantTakesEverySiteDown) {
    auto fleet = make();
    Json r = reconcile(*fleet, grant(sites(2), apps_for(2)));
    EXPECT_EQ(r["connected"], 2);
    EXPECT_EQ(backend->interfaces.size(), 2u);

    // The sites and apps are still listed here. Being blocked is enough to take down what the
    // first pass connected.
    Json blocked = grant(sites(2), apps_for(2));
    blocked["connectable"] = false;
    blocked["blocked_reason"] = "Your device failed its security check.";
    r = reconcile(*fleet, blocked);
    EXPECT_EQ(r, Json::parse(R"({"sites":[],"connected":0,"orphaned":[],"any_failed":false,
                                 "reason":"Your device failed its security check."})"));
    EXPECT_TRUE(backend->interfaces.empty());
    EXPECT_FALSE(fleet->any_up());
    // The managers are dropped along with their interfaces.
    EXPECT_TRUE(fleet->managers().empty());
    EXPECT_TRUE(reconcile(*fleet, nullptr)["reason"].is_null());
}

// Full tunnel goes through the primary site only; the others keep their own
// routes, and the routes the kill switch counts as carried follow the same
// split, site by site.
TEST_F(Fleet, FullTunnelIsCarriedByThePrimarySiteOnly) {
    auto fleet = make();
    const Json g = grant(sites(3), apps_for(3));
    const Json r = fleet->reconcile(g, PRIVATE_KEY, true, nullptr, Json::object(), FLEET_NOW);
    ASSERT_EQ(r["connected"], 3) << r.dump();
    // The grant names no home site, so the first one, s0, is the primary. Its own range is still
    // listed after the two default routes.
    const std::pair<const char*, const char*> expected[] = {
        {"s0", "AllowedIPs = 0.0.0.0/0, ::/0, 10.0.0.0/16\n"},
        {"s1", "AllowedIPs = 10.1.0.0/16\n"},
        {"s2", "AllowedIPs = 10.2.0.0/16\n"},
    };
    for (const auto& [id, line] : expected)
        EXPECT_NE(backend->config_of(iface(id)).find(line), std::string::npos)
            << id << ":\n"
            << backend->config_of(iface(id));

    using V = std::vector<std::string>;
    // The primary is not among the sites asked about, so no default route counts as carried, even
    // with full tunnel switched on.
    EXPECT_EQ(site_plan::carried_routes(g, {"s1", "s2"}, true, nullptr, Json::object()),
              (V{"10.1.0.0/16", "10.2.0.0/16"}));
    EXPECT_EQ(site_plan::carried_routes(g, {"s0"}, true, nullptr, Json::object()),
              (V{"0.0.0.0/0", "::/0"}));
    // Without full tunnel the primary reports its own range and then the resolver as a /32.
    EXPECT_EQ(
        site_plan::carried_routes(g, {"s0"}, false, Json::array({"10.0.0.53"}), Json::object()),
        (V{"10.0.0.0/16", "10.0.0.53/32"}));
    // A site id the grant doesn't contain carries nothing, and neither does a null grant.
    EXPECT_TRUE(site_plan::carried_routes(g, {"gone"}, true, nullptr, Json::object()).empty());
    EXPECT_TRUE(site_plan::carried_routes(nullptr, {"s0"}, true, nullptr, nullptr).empty());
}

// The organisation's resolvers go through the primary site alone, in both
// orders of the grant's sites: every site routing them let the first rule win.
TEST_F(Fleet, ResolversGoThroughThePrimarySiteOnly) {
    for (const char* home : {"s0", "s1"}) {
        auto fleet = make();
        Json g = grant(sites(2), apps_for(2));
        g["home_site_id"] = home;
        const Json resolvers = Json::array({"10.9.0.53"});
        const Json r =
            fleet->reconcile(g, PRIVATE_KEY, false, resolvers, Json::object(), FLEET_NOW);
        ASSERT_EQ(r["connected"], 2) << r.dump();
        for (const char* id : {"s0", "s1"}) {
            const std::string config = backend->config_of(iface(id));
            const bool primary = std::string(id) == home;
            // Comparing with primary checks both sides at once: the line must be present for the
            // home site and absent for the other.
            EXPECT_EQ(config.find("DNS = 10.9.0.53") != std::string::npos, primary)
                << home << " " << id << ":\n"
                << config;
            EXPECT_EQ(config.find("10.9.0.53/32") != std::string::npos, primary)
                << home << " " << id << ":\n"
                << config;
        }
        using V = std::vector<std::string>;
        // Asks what is carried when only the site that is not primary is up. The resolver's route
        // must not be claimed then.
        const std::string other = std::string(home) == "s0" ? "s1" : "s0";
        const V carried = site_plan::carried_routes(g, {other}, false, resolvers, Json::object());
        EXPECT_EQ(std::find(carried.begin(), carried.end(), "10.9.0.53/32"), carried.end()) << home;
        // Both rounds share one backend, so the interfaces are removed before the next fleet
        // starts.
        fleet->down_all();
    }
}

TEST_F(Fleet, OneSiteRunsOnTheCallingThread) {
    auto fleet = make();
    Json r = reconcile(*fleet, grant(sites(1), apps_for(1)));
    ASSERT_EQ(r["sites"].size(), 1u);
    // With a single site no worker thread is involved, so the recorded id is the test's own.
    EXPECT_EQ(probe.threads[iface("s0")], std::this_thread::get_id());
    const Json& s = r["sites"][0];
    EXPECT_EQ(s["state"], "connected");
    EXPECT_EQ(s["site_id"], "s0");
    EXPECT_EQ(s["name"], "Site 0");
    EXPECT_EQ(s["interface"], iface("s0"));
    EXPECT_EQ(s["is_primary"], true);
    EXPECT_EQ(s["app_count"], 1);
    // Verified because the backend's is_up could confirm the interface after the bring-up.
    EXPECT_EQ(s["verified"], true);
    EXPECT_EQ(s["liveness"], "carrying");
    EXPECT_EQ(fleet->state().to_json(), Json({{"is_up", true},
                                              {"interface", iface("s0")},
                                              {"verified", true},
                                              {"liveness", "carrying"}}));
}

TEST_F(Fleet, ManySitesRunConcurrentlyAtMostEightResultsInPlanOrder) {
    auto fleet = make();
    // If results were listed in the order they finished, s0 would not come first. The loop below
    // therefore shows that they follow the plan.
    probe.delay_ms[iface("s0")] = 300;  // the primary finishes last
    for (int i = 1; i < 10; ++i) probe.delay_ms[iface("s" + std::to_string(i))] = 100;
    Json r = reconcile(*fleet, grant(sites(10), apps_for(10)));
    ASSERT_EQ(r["sites"].size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r["sites"][i]["site_id"], "s" + std::to_string(i));
    EXPECT_EQ(r["connected"], 10);
    // Ten sites that each sleep at least 100 ms overlap long enough to fill the pool, so the peak
    // is the limit itself, with two sites waiting for a free place.
    EXPECT_EQ(probe.most.load(), 8);
    // With several sites, s1 runs on a worker and not on the calling thread.
    EXPECT_NE(probe.threads[iface("s1")], std::this_thread::get_id());
    EXPECT_EQ(fleet->active_sites().size(), 10u);
    // One budget for the whole reconcile: every site, on whichever worker,
    // ends by the same deadline, and none is left on the workers afterwards.
    const auto first = probe.deadlines[iface("s0")];
    ASSERT_TRUE(first.has_value());
    // Equal time points show that the deadline was set once and handed on, not worked out afresh
    // for each site.
    for (int i = 1; i < 10; ++i) EXPECT_EQ(probe.deadlines[iface("s" + std::to_string(i))], first);
    EXPECT_FALSE(platform_dispatch::SharedBringUpDeadline::current().has_value());
}

TEST_F(Fleet, OneSiteFailingCostsTheOthersNothing) {
    auto fleet = make();
    // Four failures from four different places, with s0 left alone to show that it still connects.
    probe.raise.insert(iface("s1"));        // the manager raises
    factory_raises.insert(iface("s2"));     // the site escapes its own handling
    backend->up_fails.insert(iface("s3"));  // the backend refuses
    probe.raise_other.insert(iface("s4"));  // something that is no std::exception
    Json r = reconcile(*fleet, grant(sites(5), apps_for(5)));
    EXPECT_EQ(r["sites"][0]["state"], "connected");
    for (int i = 1; i < 5; ++i) {
        EXPECT_EQ(r["sites"][i]["state"], "failed") << i;
        // The same sentence is expected whatever went wrong, so inner messages such as "factory
        // broke" don't reach the user.
        EXPECT_EQ(r["sites"][i]["reason"], "Quillmarsh couldn't connect to Site " +
                                               std::to_string(i) + ". It will keep trying.");
        EXPECT_EQ(r["sites"][i]["unresolved"], Json::array());
        EXPECT_EQ(r["sites"][i]["app_count"], 1);
    }
    EXPECT_EQ(r["any_failed"], true);
    EXPECT_EQ(r["connected"], 1);
    // Only s0 has an interface, so no failed site left one behind.
    EXPECT_EQ(backend->interfaces.size(), 1u);
    // The failed site keeps its (down) manager, so the next pass tries again.
    backend->up_fails.clear();
    // Only s3 is checked, because the causes set for s1, s2 and s4 are still in place.
    EXPECT_EQ(reconcile(*fleet, grant(sites(5), apps_for(5)))["sites"][3]["state"], "connected");
}

TEST_F(Fleet, NoAppsIdleUnavailableAndUnresolved) {
    auto fleet = make();
    // The single app belongs to s3 and is a name, while the helper passes no resolved names. The
    // other three sites have no apps.
    Json g = grant(sites(4), Json::array({app("wiki.corp.example", "s3", "hostname")}));
    g["sites"][2]["connectable"] = false;
    g["sites"][2]["blocked_reason"] = "The Lab appliance is offline.";
    Json r = reconcile(*fleet, g);
    // s0 is the primary, so having no apps is explained to the user. For s1, which is not primary,
    // the same situation is merely idle and has no reason.
    EXPECT_EQ(r["sites"][0]["state"], "no_apps");
    EXPECT_EQ(r["sites"][0]["reason"],
              "You're connected to Site 0, but you haven't been given access to anything there "
              "yet.");
    EXPECT_EQ(r["sites"][1]["state"], "idle");
    EXPECT_TRUE(r["sites"][1]["reason"].is_null());
    EXPECT_EQ(r["sites"][2]["state"], "unavailable");
    EXPECT_EQ(r["sites"][2]["reason"], "The Lab appliance is offline.");
    // A name without an answer leaves s3 with nothing to route, so it fails before an interface is
    // built and reports the name.
    EXPECT_EQ(r["sites"][3]["state"], "failed");
    EXPECT_EQ(r["sites"][3]["unresolved"], Json::array({"wiki.corp.example"}));
    EXPECT_EQ(r["sites"][3]["reason"],
              "Quillmarsh couldn't look up where Site 3's applications live, so it hasn't "
              "connected to it yet. It will keep trying.");
    EXPECT_TRUE(backend->interfaces.empty());
    EXPECT_EQ(r["connected"], 0);
}

TEST_F(Fleet, SiteLeavingTheGrantWhoseTeardownFailsIsPutBack) {
    auto fleet = make();
    reconcile(*fleet, grant(sites(2), apps_for(2)));
    // The backend's down will return without an error and leave the interface in place, so only
    // looking again reveals the failure.
    backend->survives_down.insert(iface("s1"));
    Json r = reconcile(*fleet, grant(sites(1), apps_for(1)));
    // The report covers just the sites of the new grant, while the fleet still counts s1 as active
    // because its interface is up.
    EXPECT_EQ(r["sites"].size(), 1u);
    EXPECT_EQ(fleet->active_sites(), (std::set<std::string>{"s0", "s1"}));
    EXPECT_EQ(fleet->site_states()["s1"]["up"], true);

    backend->survives_down.clear();
    // The same grant again is enough for a second teardown of s1, which works this time.
    reconcile(*fleet, grant(sites(1), apps_for(1)));
    EXPECT_EQ(fleet->active_sites(), std::set<std::string>{"s0"});
    // Returns the names of the interfaces taken down, not the site ids.
    EXPECT_EQ(fleet->down(), std::vector<std::string>{iface("s0")});
    EXPECT_FALSE(fleet->state().is_up);
}

TEST_F(Fleet, SummaryVerifiedOnlyWhenEveryUpSiteIs) {
    auto blind = std::make_shared<FakeTunnelBackend>();
    // This backend can't say whether an interface is up, so a site on it connects but stays
    // unverified. Only s1 is given it.
    blind->has_is_up = false;
    auto fleet = std::make_shared<MultiTunnelManager>(
        backend,
        [&](const std::string& interface) {
            return std::make_shared<tunnel::TunnelManager>(
                interface == iface("s1") ? blind : backend, interface, real_options());
        },
        real_options());
    // Before the first reconcile there is no up site, so the summary is empty and must not claim
    // to be verified.
    tunnel::_FleetState none = fleet->state();
    EXPECT_FALSE(none.is_up);
    EXPECT_FALSE(none.interface);
    EXPECT_FALSE(none.verified);
    EXPECT_TRUE(fleet->liveness().is_null());

    reconcile(*fleet, grant(sites(2), apps_for(2)));
    tunnel::_FleetState both = fleet->state();
    EXPECT_TRUE(both.is_up);
    EXPECT_EQ(both.interface, iface("s0"));  // the up site whose id sorts first
    EXPECT_FALSE(both.verified);             // s1 could not be read back

    // The readings are keyed by site id and cover both sites, including the unverified one.
    const Json readings = fleet->refresh_liveness();
    EXPECT_EQ(readings.size(), 2u);
    EXPECT_FALSE(readings["s0"]["handshake_at"].is_null());
}

TEST_F(Fleet, LeftoversRemovedHeldAndUnattributed) {
    backend->plant("qmwgaaaaaaaa");  // ours, goes away
    backend->plant("qmwgbbbbbbbb");  // ours, survives
    backend->plant("qmwgcccccccc");  // our naming, nothing of ours beside it
    backend->survives_down.insert("qmwgbbbbbbbb");
    auto fleet = make();
    // The last entry has no interface name and shows up in none of the three lists.
    Json report = fleet->settle_leftovers(Json::parse(R"([
        {"interface": "qmwgaaaaaaaa", "managed": true},
        {"interface": "qmwgbbbbbbbb", "managed": true},
        {"interface": "qmwgcccccccc", "managed": false},
        {"managed": true}])"));
    // The unattributed interface is listed as held too, and it is not taken down.
    EXPECT_EQ(report, Json::parse(R"({"removed": ["qmwgaaaaaaaa"],
                                      "held": ["qmwgbbbbbbbb", "qmwgcccccccc"],
                                      "unattributed": ["qmwgcccccccc"]})"));
    // Held leftovers appear as active under ids with a prefix, which keeps them apart from real
    // site ids and makes any_up true with no site connected.
    EXPECT_EQ(fleet->active_sites(),
              (std::set<std::string>{"leftover:qmwgbbbbbbbb", "unattributed:qmwgcccccccc"}));
    EXPECT_TRUE(fleet->any_up());
    EXPECT_FALSE(backend->has("qmwgaaaaaaaa"));

    // The next reconcile tries the stranded one again; the unattributed one stays.
    reconcile(*fleet, grant(sites(1), apps_for(1)));
    // The retry happened, but the interface still survives its teardown, so it stays held until
    // that fault is cleared.
    EXPECT_TRUE(fleet->active_sites().count("leftover:qmwgbbbbbbbb"));
    backend->survives_down.clear();
    reconcile(*fleet, grant(sites(1), apps_for(1)));
    EXPECT_FALSE(backend->has("qmwgbbbbbbbb"));
    // The recovered leftover disappears from the active ids, while the unattributed one is
    // untouched by both passes.
    EXPECT_EQ(fleet->active_sites(), (std::set<std::string>{"s0", "unattributed:qmwgcccccccc"}));

    // Even down_all leaves the unattributed interface alone. It returns only s0's interface, and
    // any_up stays true because the other is still on the host.
    const auto taken = fleet->down_all();
    EXPECT_EQ(taken, std::vector<std::string>{iface("s0")});
    EXPECT_TRUE(backend->has("qmwgcccccccc"));
    EXPECT_TRUE(fleet->any_up());
    EXPECT_EQ(fleet->site_states()["unattributed:qmwgcccccccc"]["up"], true);
}

}  // namespace
