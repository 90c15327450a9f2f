// My Access and the two messages a user sends upward, through the controller
// against the broker stand-in over real TLS with its pin and the real
// credential store (systemd-creds, root). The fleet answers per-site results
// the test scripts; names resolve through a scripted resolver, so nothing
// leaves the machine.
#include <gtest/gtest.h>

#include "agent_controller.h"
#include "standin_fixture.h"
#include "support/test_support.h"
#include "tunnel/liveness.h"
#include "utils/errors.h"

using quillmarsh::Json;
using quillmarsh::service::AgentController;
using quillmarsh::testing::StandinOptions;

namespace {

constexpr const char* KEY = "pk-access-7730";
constexpr const char* ORPHAN = "Quillmarsh doesn't know where this lives yet.";
// Scripted by the test as the lab site's failure reason, and expected word for word on the app
// behind that site.
constexpr const char* LAB_DOWN = "The lab site is down for maintenance.";

// Answers each reconcile with the scripted per-site results; the grade the
// fleet reads now is scripted apart from them.
class ScriptedFleet : public quillmarsh::tunnel::MultiTunnelManager {
  public:
    // Ignores its arguments, so neither the grant nor the names change the outcome. The connected
    // count and any_failed are fixed as well; a test varies only the sites.
    Json reconcile(const Json&, const std::string&, bool, const Json&, const Json&,
                   double) override {
        return Json{{"sites", sites},
                    {"connected", 1},
                    {"orphaned", Json::array()},
                    {"any_failed", true},
                    {"reason", nullptr}};
    }
    // Constant, which is why the view reports a connection even for a device without a grant.
    bool any_up() const override { return true; }
    Json site_states() const override { return live; }
    std::vector<std::string> down() override { return {}; }
    Json sites = Json::array();
    // Read separately from sites: that one is the result of the last reconcile, this one the state
    // at the time of asking. Left empty, it offers no newer grade for a site.
    Json live = Json::object();
};

// Lab is listed before hq although hq is the home site, so row order cannot simply follow the site
// list. One app names the site "gone", which is not in the list, and wiki is the one app whose
// host is a name rather than an address.
const Json GRANT = Json::parse(R"({
    "connectable": true, "blocked_reason": null, "home_site_id": "hq",
    "multi_site": true, "preferred_site_id": "hq", "on_fallback_site": false,
    "assigned_client_ip": "100.64.0.2/32",
    "sites": [
      {"site_id": "lab", "name": "Lab", "target_host": "127.0.0.1", "target_port": 51821,
       "server_public_key": "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "connectable": true},
      {"site_id": "hq", "name": "Head office", "target_host": "127.0.0.1", "target_port": 51820,
       "server_public_key": "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "connectable": true}],
    "allowed_apps": [
      {"id": "wiki", "name": "Wiki", "host": "wiki.corp.test", "port": 443, "site_id": "hq"},
      {"id": "git", "name": "Git", "host": "10.20.0.5", "port": 22, "site_id": "hq"},
      {"id": "scope", "name": "Scope", "host": "10.30.0.9", "port": 80, "site_id": "lab"},
      {"id": "old", "name": "Old", "host": "10.40.0.1", "port": 80, "site_id": "gone"}]})");

class AccessTest : public quillmarsh::testing::StandinControllerTest {
  protected:
    void SetUp() override {
        StandinControllerTest::SetUp();
        if (IsSkipped()) return;
        StandinOptions options;
        options.provisioning_key = KEY;
        options.state = Json{{"provisioning_keys", {{{"key", KEY}, {"uses", 5}}}}};
        start_standin(options);
    }
    // Builds a controller around the scripted fleet and loads its state, without enrolling. The
    // fixture's controller member owns it, so the returned reference is valid until make() is
    // called again or the fixture is destroyed.
    AgentController& make() {
        quillmarsh::service::ControllerOptions options;
        options.tunnel = fleet;
        // Each lookup returns an empty list at once, so no name ever resolves and no real resolver
        // is asked.
        options.names = std::make_shared<quillmarsh::host_resolution::HostResolver>(
            [](const std::string&) { return std::vector<std::string>{}; });
        controller = std::make_shared<AgentController>(std::move(options));
        controller->load_state();
        return *controller;
    }
    // Enrolment has to come first, because the posture report is addressed with the device uuid
    // that it provides.
    AgentController& enrolled() {
        auto& c = make();
        c.enrolment().enroll(KEY, "ana@example.com", std::nullopt);
        c.broker()->report_posture(*c.config().device_uuid(), Json{{"disk_encrypted", true}});
        return c;
    }
    // Dereferences the device uuid, so it may be called only after enrolled().
    std::string route(const std::string& tail) {
        return "/api/v1/devices/" + *controller->config().device_uuid() + "/" + tail;
    }
    std::size_t requests_to(const std::string& tail) {
        std::size_t n = 0;
        for (const auto& r : standin->requests())
            if (r.value("path", "").find(tail) != std::string::npos) ++n;
        return n;
    }

    // Shared with the controller, so a test can go on changing sites and live after the controller
    // has been built.
    std::shared_ptr<ScriptedFleet> fleet = std::make_shared<ScriptedFleet>();
};

TEST_F(AccessTest, RowsFollowThePlanTheSiteResultsAndTheLiveGrade) {
    // Put in place before enrolment, so the controller finds this grant whenever it first asks for
    // one.
    standin->admin("POST", "/admin/config", Json{{"grant", GRANT}});
    auto& c = enrolled();
    namespace lv = quillmarsh::liveness;
    // Hq carries traffic but could not resolve wiki's name, while lab failed with a reason of its
    // own. That gives each app a different cause for its row.
    fleet->sites = Json::array({Json{{"site_id", "hq"},
                                     {"name", "Head office"},
                                     {"state", "connected"},
                                     {"liveness", lv::CARRYING},
                                     {"reason", nullptr},
                                     {"unresolved", Json::array({"wiki.corp.test"})}},
                                Json{{"site_id", "lab"},
                                     {"name", "Lab"},
                                     {"state", "failed"},
                                     {"liveness", nullptr},
                                     {"reason", LAB_DOWN},
                                     {"unresolved", Json::array()}}});
    // One site up is enough to count as connected, even though lab failed.
    ASSERT_EQ(c.connect()["state"], "connected");

    Json view = c.access_view().access();
    EXPECT_EQ(view["connected"], true);
    EXPECT_EQ(view["multi_site"], true);
    EXPECT_EQ(view["primary_site_id"], "hq");
    EXPECT_EQ(view["active_site_name"], "Head office");
    EXPECT_EQ(view["preferred_site_id"], "hq");
    EXPECT_EQ(view["on_fallback_site"], false);
    EXPECT_EQ(view["summary"]["failed"], 1);
    // Stops here on a wrong count, as the checks below index rows 0 to 3.
    ASSERT_EQ(view["apps"].size(), 4u) << view.dump(2);
    // Primary site first, apps in grant order, then the orphan.
    std::vector<std::string> order;
    for (const auto& row : view["apps"]) order.push_back(row["id"]);
    // Lab comes first in the grant, but hq is the home site, so wiki and git lead, then scope
    // follows. The app at "gone" matches no site and goes last.
    EXPECT_EQ(order, (std::vector<std::string>{"wiki", "git", "scope", "old"}));

    // This and the other row references point into view and become invalid when it is assigned
    // again further down, so the later checks index view afresh.
    const Json& wiki = view["apps"][0];
    // Its site is connected, but the name is in that site's unresolved list, so there is no
    // address to route.
    EXPECT_EQ(wiki["routed"], false);
    EXPECT_EQ(wiki["reachable"], false);
    EXPECT_EQ(wiki["reason"], quillmarsh::service::UNRESOLVED_APP_REASON);
    const Json& git = view["apps"][1];
    EXPECT_EQ(git["routed"], true);
    // Null rather than true: a route over a carrying site is not taken as proof that the app
    // itself answers.
    EXPECT_TRUE(git["reachable"].is_null());
    EXPECT_TRUE(git["reason"].is_null());
    EXPECT_EQ(git["site_name"], "Head office");
    const Json& scope = view["apps"][2];
    EXPECT_EQ(scope["routed"], false);
    // The site's own failure reason is handed down to the app unchanged.
    EXPECT_EQ(scope["reason"], LAB_DOWN);
    const Json& old = view["apps"][3];
    EXPECT_EQ(old["site_id"], "gone");
    // No site in the grant has this id, so the name stays null instead of repeating the id.
    EXPECT_TRUE(old["site_name"].is_null());
    EXPECT_EQ(old["routed"], false);
    EXPECT_EQ(old["reason"], ORPHAN);

    // The tunnel went quiet since the reconcile: the grade read now counts.
    fleet->live = Json{{"hq", {{"up", true}, {"liveness", lv::STALE}}}};
    // fleet->sites still says carrying and up is still true, so the change to false comes from the
    // stale grade alone.
    view = c.access_view().access();
    EXPECT_EQ(view["apps"][1]["routed"], false);
    EXPECT_EQ(view["apps"][1]["reachable"], false);
    EXPECT_TRUE(view["apps"][1]["reason"].is_null());  // neither result nor plan gives one

    EXPECT_EQ(quillmarsh::service::AccessView::primary_site_name(GRANT), "Head office");
    // Something that is not an object gives nullopt instead of throwing.
    EXPECT_EQ(quillmarsh::service::AccessView::primary_site_name(Json("not a grant")),
              std::nullopt);
    Json unnamed = GRANT;
    // Index 1 is hq, the home site, so this removes the very name that was returned above.
    unnamed["sites"][1].erase("name");
    EXPECT_EQ(quillmarsh::service::AccessView::primary_site_name(unnamed),
              std::nullopt);  // never the id
}

TEST_F(AccessTest, WithoutAGrantNothingIsListed) {
    auto& c = make();
    const Json view = c.access_view().access();
    // An empty array, not null, so a caller can loop over it without a special case.
    EXPECT_EQ(view["apps"], Json::array());
    EXPECT_TRUE(view["primary_site_id"].is_null());
    EXPECT_EQ(view["multi_site"], false);
    EXPECT_EQ(view["connected"], true);  // as the fleet reports it
}

TEST_F(AccessTest, MessagesReachTheStandInAndAMissingRouteSaysWhatHappened) {
    auto& c = enrolled();
    const Json answer = c.access_view().report_connection_answer("evt-42", "unexpected");
    EXPECT_EQ(answer["reported"], true);
    EXPECT_EQ(answer["applied"], false);
    EXPECT_TRUE(answer["reference"].is_string());
    const Json request = c.access_view().request_access("wiki.corp.test", "I need the runbook");
    EXPECT_EQ(request["submitted"], true);
    EXPECT_EQ(request["target"], "wiki.corp.test");

    const Json state = standin->state();
    ASSERT_EQ(state["connection_answers"].size(), 1u);
    EXPECT_EQ(state["connection_answers"][0]["reference"], answer["reference"]);
    EXPECT_EQ(state["connection_answers"][0]["body"]["event_id"], "evt-42");
    EXPECT_EQ(state["connection_answers"][0]["body"]["answer"], "unexpected");
    ASSERT_EQ(state["access_requests"].size(), 1u);
    EXPECT_EQ(state["access_requests"][0]["body"]["target"], "wiki.corp.test");
    EXPECT_EQ(state["access_requests"][0]["body"]["reason"], "I need the runbook");
    EXPECT_NE(logs().find("reported connection answer unexpected for evt-42"), std::string::npos);
    EXPECT_NE(logs().find("access request submitted for 'wiki.corp.test'"), std::string::npos);

    struct Row {
        const char* tail;
        int status;
        std::function<void()> call;
        const char* reason;
        std::optional<int> broker_status;
    };
    // A 404 means the broker lacks the route, and becomes an error with a sentence for the user. A
    // null reason marks the row that must instead surface as a BrokerError carrying its status.
    const std::vector<Row> rows = {
        {"connection-answers", 404,
         [&] { c.access_view().report_connection_answer("evt-43", "expected"); },
         "Your firewall can't take answers to these questions yet. It stays blocked.",
         std::nullopt},
        {"access-requests", 404, [&] { c.access_view().request_access("git", "deploys"); },
         "Quillmarsh can't send access requests to your organization yet. Nothing has been "
         "submitted.",
         std::nullopt},
        // Any other refusal keeps its own kind.
        {"access-requests", 500, [&] { c.access_view().request_access("git", "deploys"); }, nullptr,
         500},
    };
    for (const auto& row : rows) {
        // Limited to one request, so a scripted refusal is used up by its own row and does not
        // spill into the next one.
        standin->script(Json{{"path", route(row.tail)}, {"status", row.status}, {"times", 1}});
        try {
            row.call();
            ADD_FAILURE() << row.tail << " " << row.status << " was taken as sent";
        } catch (const quillmarsh::BrokerError& e) {
            // The 404 rows expect no status, so one that surfaced as a BrokerError with status 404
            // would fail here.
            EXPECT_EQ(e.status(), row.broker_status) << row.tail;
        } catch (const quillmarsh::AgentError& e) {
            // Catches the 500 row if it loses its kind, as that row has no reason to compare with.
            ASSERT_NE(row.reason, nullptr) << e.what();
            EXPECT_EQ(e.reason(), row.reason);
        }
    }
    // Still one of each from the successful calls above: the refused messages were not recorded.
    EXPECT_EQ(standin->state()["connection_answers"].size(), 1u);
    EXPECT_EQ(standin->state()["access_requests"].size(), 1u);
}

TEST_F(AccessTest, AnUnenrolledDeviceSendsNothing) {
    auto& c = make();
    // Drops whatever building the controller may have sent, so the zero at the end speaks for the
    // two calls below alone.
    standin->clear_requests();
    try {
        c.access_view().request_access("wiki.corp.test", "runbook");
        ADD_FAILURE() << "sent without enrolment";
    } catch (const quillmarsh::NotEnrolled& e) {
        EXPECT_EQ(e.reason(),
                  "This device isn't enrolled yet, so Quillmarsh can't send that request.");
    }
    try {
        c.access_view().report_connection_answer("evt-1", "expected");
        ADD_FAILURE() << "sent without enrolment";
    } catch (const quillmarsh::NotEnrolled& e) {
        EXPECT_EQ(e.reason(),
                  "This device isn't enrolled yet, so Quillmarsh can't pass your answer to your "
                  "firewall.");
    }
    // The refusal has to happen on the device, before a request goes out; an error that came back
    // from the broker would leave a request here.
    EXPECT_EQ(standin->requests().size(), 0u);
}

}  // namespace
