// Connect and disconnect through the controller against the broker stand-in
// over real TLS with its pin and the real credential store (systemd-creds,
// which needs root). The fleet records what it was asked; the resolver is
// scripted, so no name ever leaves the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <map>
#include <thread>

#include "agent_controller.h"
#include "standin_fixture.h"
#include "support/test_support.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::StandinOptions;

namespace {

constexpr const char* KEY = "pk-connect-5521";

// A fleet that keeps what it was asked and answers one connected site per
// planned peer.
class RecordingFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    // Records each request before answering. The private key is reduced to a flag saying whether
    // it was given, so the recorded calls never hold the key itself. The answer marks every site
    // in the grant as connected, whatever its contents.
    Json reconcile(const Json& grant, const std::string& private_key, bool full_tunnel,
                   const Json& resolvers, const Json& resolved_hosts, double) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(Json{{"grant", grant},
                             {"key_given", !private_key.empty()},
                             {"full_tunnel", full_tunnel},
                             {"resolvers", resolvers},
                             {"resolved", resolved_hosts}});
        Json sites = Json::array();
        for (const auto& site : grant.value("sites", Json::array()))
            sites.push_back(Json{{"site_id", site["site_id"]}, {"state", "connected"}});
        return Json{{"sites", sites},
                    {"connected", sites.size()},
                    {"orphaned", Json::array()},
                    {"any_failed", false},
                    {"reason", nullptr}};
    }
    // Counts the calls and reports no tunnel names; tests compare the count before and after a
    // disconnect.
    std::vector<std::string> down() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++downs;
        return {};
    }
    // Returns a copy taken under the lock, so a test can index it while a controller thread
    // records further calls. The copy does not grow: ask again after each step.
    std::vector<Json> reconciles() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::mutex mutex;
    std::vector<Json> calls;
    int downs = 0;
};

// A scripted name lookup. Answers can be changed after the controller has been built, because the
// lookup function and this object share one State.
class Resolver {
  public:
    Resolver() : state_(std::make_shared<State>()) {}
    quillmarsh::host_resolution::Lookup lookup() {
        // The lambda holds its own shared pointer, so the state lives as long as either the
        // function or the Resolver does.
        return [state = state_](const std::string& host) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // The question is recorded before the answer is sought, so names without an answer
            // show up in asked() as well.
            state->asked.push_back(host);
            const auto found = state->answers.find(host);
            // An unscripted host yields an empty list, not an exception, which is how a name that
            // does not resolve yet is played.
            return found == state->answers.end() ? std::vector<std::string>{} : found->second;
        };
    }
    void answer(const std::string& host, std::vector<std::string> addresses) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->answers[host] = std::move(addresses);
    }
    std::vector<std::string> asked() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->asked;
    }

  private:
    struct State {
        std::mutex mutex;
        std::map<std::string, std::vector<std::string>> answers;
        std::vector<std::string> asked;
    };
    std::shared_ptr<State> state_;
};

class ConnectTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        options.state =
            Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 30}, {"session_ttl_seconds", 3600}}},
                 {"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}}};
        start_standin(options);
    }
    // An enrolled controller whose device has reported its checks.
    std::shared_ptr<AgentController> enrolled() {
        quillmarsh::service::ControllerOptions options;
        options.tunnel = fleet;
        options.names =
            std::make_shared<quillmarsh::host_resolution::HostResolver>(resolver.lookup());
        controller = std::make_shared<AgentController>(std::move(options));
        controller->load_state();
        // Order matters here: the device id read on the next line is an optional that is
        // dereferenced, so enrolment must have filled it first.
        controller->enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        controller->broker()->report_posture(*controller->config().device_uuid(),
                                             Json{{"disk_encrypted", true}});
        return controller;
    }
    void serve_grant(const Json& grant) {
        standin->admin("POST", "/admin/config", Json{{"grant", grant}});
    }

    // Handed to the controller inside enrolled(). A test that wants another fleet must replace
    // this pointer before that call; replacing it later would leave the controller with the old
    // one.
    std::shared_ptr<RecordingFleet> fleet = std::make_shared<RecordingFleet>();
    Resolver resolver;
};

// One app is a name that needs a lookup and the other is an address prefix that does not. The
// appliance's target is an address literal, so the tests can tell the three kinds of host apart.
Json grant_with_apps() {
    return Json::parse(R"({
        "connectable": true, "blocked_reason": null, "home_site_id": "hq",
        "assigned_client_ip": "100.64.0.2/32",
        "sites": [{"site_id": "hq", "name": "Head office", "region": "local",
                   "target_host": "127.0.0.1", "target_port": 51820,
                   "server_public_key": "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",
                   "connectable": true}],
        "allowed_apps": [{"app_id": "intranet", "host": "intranet.corp.test"},
                         {"app_id": "lab", "host": "10.20.0.0/24"}]})");
}

}  // namespace

TEST_F(ConnectTest, ConnectsRendersFromHeldAnswersThenReRendersWhenANameFirstResolves) {
    serve_grant(grant_with_apps());
    auto c = enrolled();
    // Starts from a pause, so that the connect below can be shown to end it.
    c->connection().disconnect(600);
    ASSERT_TRUE(c->paused_now());

    Json status = c->connect();
    EXPECT_FALSE(c->paused_now());  // an explicit connect ends the pause
    EXPECT_EQ(status["state"], "connected");
    EXPECT_EQ(c->broker_record()["ok"], true);
    EXPECT_TRUE(c->grant_cache().grant().is_object());

    auto calls = fleet->reconciles();
    // ASSERT, because the lines below index the first call and must not run on an empty list.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["key_given"], true);
    EXPECT_EQ(calls[0]["full_tunnel"], false);
    // Rendered under the lock from held answers only: nothing held yet but the
    // appliance's address literal, which the endpoint is written from.
    EXPECT_EQ(calls[0]["resolved"], Json::parse(R"({"127.0.0.1": ["127.0.0.1"]})"));
    EXPECT_EQ(to_json(c->status())["sites"].size(), 1u);

    // The name answers now; the next address pass rebuilds the tunnel once.
    resolver.answer("intranet.corp.test", {"10.9.9.9"});
    c->connection().settle_addresses(nullptr);
    calls = fleet->reconciles();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1]["resolved"], Json::parse(R"({"intranet.corp.test": ["10.9.9.9"],
                                                    "127.0.0.1": ["127.0.0.1"]})"));
    // The controller's own route map must equal what the fleet was last given, or routes and
    // tunnel would disagree.
    EXPECT_EQ(c->connection().route_map(), calls[1]["resolved"]);
    EXPECT_NE(logs().find("app host resolution changed; re-rendering the tunnel"),
              std::string::npos);
    // A further pass with the same answer finds no change, so the count stays at 2 and the tunnel
    // is left alone.
    c->connection().settle_addresses(nullptr);
    EXPECT_EQ(fleet->reconciles().size(), 2u);

    // The prefix is an address, never looked up; peers are literals.
    for (const auto& asked : resolver.asked()) {
        EXPECT_NE(asked, "10.20.0.0/24");
        EXPECT_NE(asked, "127.0.0.1");
    }
    EXPECT_EQ(c->connection().protected_routes(),
              (std::vector<std::string>{"10.9.9.9/32", "10.20.0.0/24"}));
    // Parsed from text because a braced list holding one string and number pair would become a
    // map, not an array inside an array.
    EXPECT_EQ(c->connection().peer_endpoints(), Json::parse(R"([["127.0.0.1", 51820]])"));

    // Disconnect with a pause: everything down, the tick only reports the pause.
    const int downs_before = fleet->downs;
    // Zero is still a pause, not the lack of one. The down count is compared with the value taken
    // just before, since the earlier disconnect may have added to it.
    status = c->connection().disconnect(0);
    EXPECT_EQ(status["state"], "disconnected");
    EXPECT_EQ(status["paused"], true);
    EXPECT_GT(fleet->downs, downs_before);
    EXPECT_TRUE(c->grant_cache().grant().is_null());
    EXPECT_EQ(c->tick()["action"], "paused");

    // The private key reached the fleet and nothing else.
    const auto key = quillmarsh::secrets::get_secret("wg_private_key", false);
    // The key is dereferenced below, so the test stops here if the store has none. Its text is
    // then searched for in the log and in the dumped status.
    ASSERT_TRUE(key);
    EXPECT_EQ(logs().find(*key), std::string::npos);
    EXPECT_EQ(to_json(c->status()).dump().find(*key), std::string::npos);
}

// Walks through three refusals in turn: a grant that is not connectable, a failed posture verdict
// and a revoked device. Each must come back from connect as a state, since an exception would fail
// the test.
TEST_F(ConnectTest, RefusalsAreStatesNotErrors) {
    Json closed = grant_with_apps();
    closed["connectable"] = false;
    closed["blocked_reason"] = "Your access to this workplace is paused by your admin.";
    serve_grant(closed);
    auto c = enrolled();

    // The broker's blocked_reason must reach the user word for word, and the fleet must not be
    // asked to build anything.
    Json status = c->connect();
    EXPECT_EQ(status["state"], "unavailable");
    EXPECT_EQ(status["reason"], "Your access to this workplace is paused by your admin.");
    EXPECT_TRUE(c->grant_cache().grant().is_null());  // not stored
    EXPECT_TRUE(fleet->reconciles().empty());

    // The workplace answered and said no: reachable, and blocked.
    standin->admin("POST", "/admin/config", Json{{"posture", {{"verdict", "fail"}}}});
    // The failing verdict is configured first, so this report is the one made under it, ahead of
    // the next connect.
    c->broker()->report_posture(*c->config().device_uuid(), Json{{"disk_encrypted", false}});
    status = c->connect();
    EXPECT_EQ(status["state"], "blocked");
    EXPECT_EQ(c->broker_record()["ok"], true);

    standin->admin("POST", "/admin/devices/revoke",
                   Json{{"device_id", *c->config().device_uuid()}});
    status = c->connect();
    EXPECT_EQ(status["state"], "unenrolled");
    // Revocation removes the stored device token, which is why the next connect is refused as
    // unenrolled and the tick has nothing to do.
    EXPECT_FALSE(quillmarsh::secrets::get_secret("device_token", false).has_value());
    // The device id stays for a later re-enrolment; asking again without a
    // credential gets the same refusal and changes nothing.
    EXPECT_EQ(c->connect()["state"], "unenrolled");
    EXPECT_EQ(c->tick()["action"], "idle");
}

// A connect waiting on a broker that does not answer holds no lock: a
// disconnect given meanwhile answers at once, and the connect's late answer
// is dropped rather than bringing the tunnel back up.
TEST_F(ConnectTest, ADisconnectDuringAHungConnectWinsAtOnce) {
    serve_grant(grant_with_apps());
    auto c = enrolled();
    // A working connection first, so the disconnect below has something to take down.
    ASSERT_EQ(c->connect()["state"], "connected");
    const auto connects = [&] {
        int n = 0;
        for (const auto& request : standin->requests())
            if (request["path"].get<std::string>().ends_with("/connect")) ++n;
        return n;
    };
    const int before = connects();
    // Holds back one answer for this device's connect path for 3 seconds; with times at 1, later
    // requests are answered normally.
    standin->script(Json{{"path", "/api/v1/devices/" + *c->config().device_uuid() + "/connect"},
                         {"hang_seconds", 3},
                         {"times", 1}});
    // The async policy forces a separate thread. A deferred call would not start until get(), and
    // the wait below would never see the request.
    auto held = std::async(std::launch::async, [&] { return c->connect(); });
    const auto hung_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connects() == before && std::chrono::steady_clock::now() < hung_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(connects(), before);

    const auto asked = std::chrono::steady_clock::now();
    const Json disconnected = c->connection().disconnect(std::nullopt);
    // The limit of 1 second lies well below the 3 second hang, so a disconnect that waited for the
    // pending connect would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(disconnected["state"], "disconnected");

    // get() waits for the hung call to finish. Its late success must not undo the disconnect, so
    // both its own result and the status read afterwards say disconnected.
    EXPECT_EQ(held.get()["state"], "disconnected");
    EXPECT_EQ(to_json(c->status())["state"], "disconnected");
    EXPECT_NE(logs().find("its answer is dropped"), std::string::npos);
}

TEST_F(ConnectTest, AnUnreachableBrokerRaisesAndIsRecorded) {
    auto c = enrolled();
    ASSERT_EQ(c->connect()["state"], "connected");
    standin->stop();
    // Unlike a refusal, no answer at all is an exception for the caller, and the broker record
    // turns to not ok.
    EXPECT_THROW(c->connect(), quillmarsh::BrokerError);
    EXPECT_EQ(c->broker_record()["ok"], false);
    // The tick turns it into its retry path and the loop carries on.
    c->grant_cache().clear();
    EXPECT_EQ(c->tick()["action"], "retry");
}

TEST_F(ConnectTest, PauseUntilSignInEndsFollowsTheSession) {
    // Shortens the session from the fixture's 3600 seconds to 1800 before sign-in starts, so the
    // pause length below can be traced to this setting.
    standin->admin("POST", "/admin/config", Json{{"sign_in", {{"session_ttl_seconds", 1800}}}});
    auto c = enrolled();
    const Json waiting = c->sign_in().start();
    standin->admin("POST", "/admin/sign-in/approve", Json{{"user_code", waiting["user_code"]}});
    // Polls for up to 300 rounds of 50 ms, about 15 seconds, and leaves early once the state is no
    // longer waiting; the ASSERT then rejects any outcome but signed_in.
    for (int i = 0; i < 300 && c->sign_in().answer()["state"] == "waiting"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(c->sign_in().answer()["state"], "signed_in");

    EXPECT_TRUE(to_json(c->status())["paused_until"].is_null());
    // Zero asks for a pause without a length of its own, and here it ends with the sign-in
    // session.
    const Json status = c->connection().disconnect(0);
    const double lasts =
        status["paused_until"].get<double>() - quillmarsh::service::system_clock_now();
    // Some of the 1800 seconds has passed since the session began, so the remainder may not exceed
    // 1800. The lower bound leaves 100 seconds for polling and slow machines.
    EXPECT_GT(lasts, 1700);
    EXPECT_LE(lasts, 1800);
}

namespace {

// The fleet's view of each site now, as the test sets it.
class SiteStatesFleet : public RecordingFleet {
  public:
    // A const override has to take the lock too, hence the mutable mutex.
    Json site_states() const override {
        std::lock_guard<std::mutex> lock(states_mutex);
        return states;
    }
    void set(Json now) {
        std::lock_guard<std::mutex> lock(states_mutex);
        states = std::move(now);
    }

  private:
    mutable std::mutex states_mutex;
    Json states = Json::object();
};

}  // namespace

TEST_F(ConnectTest, SitesShowWhatTheirTunnelIsNowNotWhatTheLastReconcileSaid) {
    auto sites = std::make_shared<SiteStatesFleet>();
    // Swapped in before enrolled() copies the pointer into the controller's options. The local
    // variable keeps the derived type, which set() needs.
    fleet = sites;
    serve_grant(grant_with_apps());
    auto c = enrolled();
    struct Case {
        const char* what;
        Json now;
        const char* state;
    };
    sites->set(Json{{"hq", {{"up", true}, {"liveness", "carrying"}}}});
    ASSERT_EQ(c->connect()["sites"][0]["state"], "connected");
    // The last reconcile said connected and is not repeated, so any other state must come from
    // site_states(). Stale liveness still counts as connected; never having answered does not,
    // although the interface is up. An interface that is down and a missing entry both read as
    // disconnected.
    for (const Case& row : std::vector<Case>{
             {"handshaking", Json{{"hq", {{"up", true}, {"liveness", "carrying"}}}}, "connected"},
             {"quiet for a while", Json{{"hq", {{"up", true}, {"liveness", "stale"}}}},
              "connected"},
             {"the appliance never answered", Json{{"hq", {{"up", true}, {"liveness", "never"}}}},
              "not_answering"},
             {"the interface went away", Json{{"hq", {{"up", false}, {"liveness", nullptr}}}},
              "disconnected"},
             {"the fleet holds nothing for it", Json::object(), "disconnected"}}) {
        SCOPED_TRACE(row.what);
        sites->set(row.now);
        const Json site = to_json(c->status())["sites"][0];
        EXPECT_EQ(site["state"], row.state);
        // Every state other than connected must come with a text the user can be shown.
        if (std::string(row.state) != "connected") {
            EXPECT_TRUE(site["reason"].is_string());
        }
    }

    // After a disconnect nothing reads as connected.
    sites->set(Json::object());
    const Json after = c->connection().disconnect(std::nullopt);
    EXPECT_EQ(after["connected"], false);
    for (const auto& site : after["sites"]) EXPECT_NE(site["state"], "connected") << site.dump();
}
