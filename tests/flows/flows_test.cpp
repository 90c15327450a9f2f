// The flow modules on their own (scope, roll-up, bound, settlement, join,
// redaction), the controller's window and Activity payload with a fake
// backend and clock, and the command line's activity view.
#include <gtest/gtest.h>

#include <sstream>

#include "agent_controller.h"
#include "cli.h"
#include "fake_flows.h"
#include "flows/attribution.h"
#include "flows/process_identity.h"
#include "flows/reporting.h"
#include "flows/socket_table.h"
#include "platform/platform_dispatch.h"
#include "support/test_support.h"
#include "utils/log_router.h"

namespace {

using quillmarsh::Json;
using quillmarsh::testing::FakeFlows;
using quillmarsh::testing::office_snapshot;
namespace fl = quillmarsh::flows;
namespace pd = quillmarsh::platform_dispatch;

// Passes the snapshot's three parts to the real join, so the ledger, join and command-line tests
// all work on the same attributed flows. The result keeps one flow for each socket, the listener
// included, and the order of flows matters because tests index into it.
Json joined(const Json& snapshot) {
    return fl::attribution::attribute(snapshot["rows"], snapshot["inode_to_pid"],
                                      snapshot["processes"]);
}

TEST(FlowScope, PrivateUniqueLocalAndGrantedRoutesMinusOwnAddresses) {
    const fl::reporting::Scope scope({"203.0.113.0/24", "0.0.0.0/0", "::/0", "garbage"},
                                     {"10.0.0.5", "fd00::5"});
    struct Row {
        const char* address;
        bool internal;
    };
    const std::vector<Row> rows = {
        {"10.1.2.3", true},        {"172.31.255.254", true},  {"172.32.0.1", false},
        {"192.168.7.7", true},     {"fd12::1", true},         {"fc00::1", true},
        {"fe80::1", false},        {"203.0.113.9", true},     {"198.51.100.1", false},
        {"8.8.8.8", false},        {"127.0.0.1", false},      {"::1", false},
        {"10.0.0.5", false},       {"fd00::5", false},        {"::ffff:10.9.9.9", true},
        {"::ffff:8.8.4.4", false}, {"not an address", false}, {"", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(scope.internal(row.address), row.internal) << row.address;
}

TEST(FlowLedger, RollsUpInScopeConversationsNamingTheApplicationOnly) {
    auto ledger = fl::reporting::new_ledger();
    const Json snapshot = office_snapshot();
    const Json flows = joined(snapshot);
    const Json listening = fl::socket_table::listening_ports(snapshot["rows"]);
    // The same flows are observed twice, 60 seconds apart. Both calls return 2, so out_of_scope
    // counts the flows of that one call and is not a running total.
    EXPECT_EQ(ledger->observe(flows, listening, 1000.0).out_of_scope, 2);
    EXPECT_EQ(ledger->observe(flows, listening, 1060.0).out_of_scope, 2);
    const Json records = ledger->records(100);
    ASSERT_EQ(records.size(), 4u) << records.dump(1);
    // Two sightings fold into one record: first_seen keeps 1000, last_seen moves to 1060 and
    // observations reaches 2. The comparison covers the whole object, so a field added to what is
    // reported, such as a pid, fails here.
    EXPECT_EQ(records[0], (Json{{"direction", "outbound"},
                                {"protocol", "tcp"},
                                {"remote_ip", "10.1.2.3"},
                                {"destination", "10.1.2.3:443"},
                                {"port", 443},
                                {"app", "curl"},
                                {"signer", nullptr},
                                {"first_seen", 1000},
                                {"last_seen", 1060},
                                {"observations", 2}}));
    // An IPv6 destination is bracketed, which keeps the port apart from the address's own colons.
    EXPECT_EQ(records[1]["destination"], "[fd00::7]:8443");
    EXPECT_EQ(records[1]["app"], "python3");
    EXPECT_EQ(records[2]["direction"], "inbound");
    EXPECT_EQ(records[2]["remote_ip"], "10.0.0.9");
    EXPECT_EQ(records[2]["destination"], "10.0.0.5:22");
    EXPECT_EQ(records[2]["app"], "sshd");
    EXPECT_EQ(records[3]["app"], nullptr);  // its process exited
    // Nothing but the application's name leaves: no path, no home folder.
    EXPECT_EQ(records.dump().find("/home"), std::string::npos);
    // The snapshot does carry such a path, /usr/bin/curl for the first flow, so this search would
    // find it if the roll-up copied it.
    EXPECT_EQ(records.dump().find("/usr"), std::string::npos);
    // The argument caps how many records are handed out, not how many are held: four exist and one
    // is returned.
    EXPECT_EQ(ledger->records(1).size(), 1u);
}

TEST(FlowLedger, SettlingDiscountsOnlyWhatWasSentAndTheBoundDropsTheOldest) {
    auto ledger = fl::reporting::new_ledger(2);
    // Builds a list of one unattributed flow. Local address, local port and protocol stay fixed,
    // so in this test a new peer means a new record and a repeated peer adds to the existing one.
    auto one = [](const char* peer, long long port) {
        return Json::array({Json{{"protocol", "tcp"},
                                 {"local_ip", "10.0.0.5"},
                                 {"local_port", 40000},
                                 {"remote_ip", peer},
                                 {"remote_port", port},
                                 {"attributed", false},
                                 {"process", nullptr}}});
    };
    ledger->observe(one("10.0.0.1", 80), Json::array(), 1.0);
    ledger->observe(one("10.0.0.2", 80), Json::array(), 2.0);
    EXPECT_EQ(ledger->observe(one("10.0.0.3", 80), Json::array(), 3.0).dropped, 1);
    Json held = ledger->records(10);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0]["remote_ip"], "10.0.0.2");

    // Sent, then seen again before the answer: what was not sent stays.
    const Json sent = ledger->records(10);
    ledger->observe(one("10.0.0.3", 80), Json::array(), 4.0);
    ledger->settle(sent, 5.0);
    held = ledger->records(10);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["remote_ip"], "10.0.0.3");
    EXPECT_EQ(held[0]["observations"], 1);
    // Settling the remainder brings the last count to zero, and the record must then leave the
    // ledger instead of lingering with zero observations.
    ledger->settle(held, 6.0);
    EXPECT_EQ(ledger->size(), 0u);
}

TEST(FlowJoin, UnjoinableSocketsStayUnattributed) {
    const Json flows = joined(office_snapshot());
    // Seven flows are the six connections and the one listener that the summary below counts
    // separately. A socket whose owner can't be found is kept, not filtered out.
    ASSERT_EQ(flows.size(), 7u);
    EXPECT_TRUE(flows[0]["attributed"].get<bool>());
    EXPECT_EQ(flows[0]["process"]["pid"], 100);
    EXPECT_EQ(flows[0]["process"]["name"], "curl");
    // Inode 17 maps to a pid the processes do not hold.
    EXPECT_FALSE(flows[6]["attributed"].get<bool>());
    // An unattributed flow still has a process object with null members, so a reader can index
    // into it without first testing whether it is there.
    EXPECT_EQ(flows[6]["process"]["pid"], nullptr);
    EXPECT_EQ(flows[6]["process"]["name"], nullptr);
    const Json summary = fl::attribution::summarize(
        flows, fl::socket_table::listening_ports(office_snapshot()["rows"]));
    EXPECT_EQ(summary["connections"], 6);
    EXPECT_EQ(summary["unattributed"], 1);
    EXPECT_EQ(summary["listening"], 1);
    // Connections are grouped by application name. curl owns three of the six and takes the first
    // place in the list.
    EXPECT_EQ(summary["applications"][0], (Json{{"app", "curl"}, {"connections", 3}}));
}

TEST(ProcessIdentity, NamesTheApplicationNeverItsArgumentsOrPath) {
    struct Row {
        Json process;
        Json app;
    };
    // In order: a plain name wins over the path; without a name the last part of the path is used;
    // a name holding a path and arguments is cut to "run", which keeps the token out; control
    // characters are removed; 100 characters are cut to 64. Empty strings, or no process at all,
    // give null rather than an empty name.
    const std::vector<Row> rows = {
        {Json{{"name", "curl"}, {"path", "/usr/bin/curl"}}, "curl"},
        {Json{{"name", nullptr}, {"path", "/home/ana/bin/tool"}}, "tool"},
        {Json{{"name", "/home/ana/bin/run --token s3cret"}}, "run"},
        {Json{{"name",
               "a\x01"
               "b"}},
         "ab"},
        {Json{{"name", std::string(100, 'x')}}, std::string(64, 'x')},
        {Json{{"name", ""}, {"path", ""}}, nullptr},
        {Json(nullptr), nullptr},
    };
    for (const auto& row : rows) {
        const Json who = fl::process_identity::outbound_identity(row.process);
        EXPECT_EQ(who["app"], row.app) << row.process.dump();
        // The identity holds app and signer and nothing else. The size check catches a further
        // field that the named checks would pass over.
        EXPECT_EQ(who.size(), 2u);
    }
    EXPECT_EQ(
        fl::process_identity::outbound_identity(Json{{"name", "x"}, {"signer", "Acme"}})["signer"],
        "Acme");
}

// --- the controller, without the broker ---------------------------------------

class FlowWindowTest : public ::testing::Test {
  protected:
    // The log router is shared by the whole process, so it is reset before being pointed at this
    // test's directory. The controller comes last, once logging is configured and the state
    // directory variable and backend override, which are members, are in place.
    void SetUp() override {
        quillmarsh::log_router::reset_for_tests();
        quillmarsh::log_router::configure(dir / "log", quillmarsh::log_router::Level::Debug);
        quillmarsh::service::ControllerOptions options;
        options.config = Json{{"broker_url", "https://127.0.0.1:9"}};
        // The clock reads the fixture's member on each call, so a test moves time by changing that
        // member instead of sleeping.
        options.clock = [this] { return clock; };
        controller = std::make_unique<quillmarsh::service::AgentController>(std::move(options));
    }
    void TearDown() override {
        // The controller goes first, while the log router is still configured and the backend
        // override still stands; the members are destroyed only after TearDown returns.
        controller.reset();
        quillmarsh::log_router::reset_for_tests();
    }
    std::string logs() {
        // Flushing first matters: lines still queued would be absent from the files, and a check
        // that counts or searches them would fail by chance. The files of the directory are then
        // joined, so it does not matter which one holds a line.
        quillmarsh::log_router::flush_all();
        std::string all;
        for (auto& name : quillmarsh::testing::list_names(dir / "log"))
            all += quillmarsh::testing::read_text(dir / "log" / name);
        return all;
    }
    static std::size_t count(const std::string& text, const std::string& what) {
        std::size_t n = 0;
        // The search resumes one character after each match, so overlapping matches count too.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }
    // Expiry and notice are Json rather than strings so that a test can pass null for a window
    // without an expiry.
    Json window(const std::string& id, const Json& expires, const Json& notice) {
        return Json{{"enabled", true},
                    {"window_id", id},
                    {"expires_at", expires},
                    {"user_notice", notice},
                    {"requested_by", "soc@example.com"},
                    {"submit_path", "/api/v1/devices/d/flows/" + id},
                    {"max_records_per_report", 10},
                    {"report_interval_seconds", 60}};
    }

    // Declaration order matters here. state_env takes its path from dir and installed takes its
    // object from backend, so each must follow what it uses; on the way out they are undone in
    // reverse, with the directory removed last.
    quillmarsh::testing::TempDir dir;
    quillmarsh::testing::ScopedEnv state_env{"QUILLMARSH_AGENT_STATE_DIR",
                                             (dir / "state").string()};
    double clock = 1'700'000'000.0;  // 2023-11-14T22:13:20Z
    std::unique_ptr<quillmarsh::service::AgentController> controller;
    std::shared_ptr<FakeFlows> backend = std::make_shared<FakeFlows>(office_snapshot());
    pd::ScopedBackendOverride installed{pd::BackendKind::Flows, backend};
};

TEST_F(FlowWindowTest, AdoptionRefreshExpiryAndTheNotice) {
    auto& c = *controller;
    // The expiry is one hour after the fixture's clock, 1,700,003,600, which is the number the
    // opened log line shows.
    c.flow_collector().apply(window("w-1", "2023-11-14T23:13:20Z", "IT records internal traffic."));
    EXPECT_EQ(c.flow_collector().reporting_notice(), "IT records internal traffic.");
    // The same sentence must also reach the status answer, so an interface that reads only the
    // status can show it.
    EXPECT_EQ(to_json(c.status())["flow_reporting_notice"], "IT records internal traffic.");
    // The same id with a later expiry: refreshed, no second opened line.
    c.flow_collector().apply(window("w-1", "2023-11-15T01:00:00Z", "IT records internal traffic."));
    EXPECT_EQ(
        count(logs(),
              "east-west flow reporting opened by soc@example.com until 1700003600 (window w-1)"),
        1u);
    // The clock is now 1,700,007,200. The first expiry was 1,700,003,600 and the refreshed one is
    // 1,700,010,000, so the window survives only if the refresh replaced the expiry.
    clock += 2 * 3600;  // past the first expiry, before the refreshed one
    EXPECT_EQ(c.flow_collector().expire()["expired"], false);
    // An answer without a window ends it.
    c.flow_collector().apply(Json(nullptr));
    EXPECT_NE(logs().find("east-west flow reporting ended (the operator closed it): window w-1"),
              std::string::npos);
    EXPECT_EQ(c.flow_collector().reporting_notice(), std::nullopt);

    // Without expiry: held, and ended by the next expiry check.
    c.flow_collector().apply(window("w-2", nullptr, "   "));
    EXPECT_EQ(c.flow_collector().reporting_notice(), std::nullopt);  // lapsed, and blank besides
    EXPECT_EQ(c.flow_collector().expire()["expired"], true);
    EXPECT_NE(logs().find("ended (its window ran out): window w-2"), std::string::npos);

    // A blank notice shows nothing, even while the window is live.
    c.flow_collector().apply(window("w-3", "2023-11-15T09:00:00Z", " \t "));
    EXPECT_EQ(c.flow_collector().reporting_notice(), std::nullopt);
    // The Activity answer follows suit: with a blank notice it says reporting is false although
    // the window has not expired.
    EXPECT_EQ(c.flow_collector().activity()["reporting"], false);
    // Nothing above read the socket table but the Activity call.
    EXPECT_EQ(backend->calls.load(), 1);
}

TEST_F(FlowWindowTest, NothingIsReadForReportingWithoutAWindow) {
    // Without a window report() gives null and returns before touching the backend; the call count
    // below is what proves that the socket table was left alone.
    EXPECT_EQ(controller->flow_collector().report(), nullptr);
    EXPECT_EQ(controller->flow_collector().expire()["expired"], false);
    EXPECT_EQ(backend->calls.load(), 0);
}

TEST_F(FlowWindowTest, ActivityPayload) {
    const Json answer = controller->flow_collector().activity();
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["reason"], nullptr);
    EXPECT_EQ(answer["adjudicated"], false);
    EXPECT_EQ(answer["reporting"], false);
    EXPECT_EQ(answer["unattributed"], 1);
    EXPECT_EQ(answer["privileged"], true);
    EXPECT_EQ(answer["summary"]["connections"], 6);
    const Json& events = answer["events"];
    // The six connections and the listener. Events are put in a new order for display, so an index
    // here need not match the same index in the joined flows.
    ASSERT_EQ(events.size(), 7u);
    // Unlike a reported record, this view includes the program's path and pid. The whole object is
    // compared: provenance, allowed, event_id and when are present as null, since nothing here
    // supplies them.
    EXPECT_EQ(events[0], (Json{{"app_name", "curl"},
                               {"path", "/usr/bin/curl"},
                               {"signer", nullptr},
                               {"provenance", nullptr},
                               {"pid", 100},
                               {"destination", "10.1.2.3:443"},
                               {"remote_host", "10.1.2.3"},
                               {"remote_port", 443},
                               {"protocol", "tcp"},
                               {"attributed", true},
                               {"allowed", nullptr},
                               {"event_id", nullptr},
                               {"when", nullptr}}));
    // The listener, with no peer, comes after the connections.
    EXPECT_EQ(events[6]["remote_port"], 0);

    // A flow with almost every member absent must still convert. With a null port the destination
    // is the bare address, without a trailing colon, and a missing attributed reads as false.
    const Json bare = quillmarsh::service::flow_events(
        Json::array({Json{{"remote_ip", "10.1.1.1"}, {"remote_port", nullptr}}}));
    EXPECT_EQ(bare[0]["destination"], "10.1.1.1");
    EXPECT_EQ(bare[0]["attributed"], false);

    // Two failures have different sentences. Here a backend exists but says its data is
    // unavailable; below there is no backend at all.
    backend->set(Json{{"rows", Json::array()}, {"available", false}});
    EXPECT_EQ(controller->flow_collector().activity()["reason"],
              "Quillmarsh couldn't read this device's recent connections.");
    // A null backend overrides the fixture's one until this scope ends, which stands for a system
    // with no way to read connections. The answer keeps its lists, empty, so a reader needs no
    // special case.
    pd::ScopedBackendOverride none(pd::BackendKind::Flows, std::shared_ptr<pd::Backend>());
    EXPECT_EQ(
        controller->flow_collector().activity(),
        (Json{{"flows", Json::array()},
              {"events", Json::array()},
              {"summary", Json::array()},
              {"unattributed", 0},
              {"available", false},
              {"adjudicated", false},
              {"reporting", false},
              {"reason", "Quillmarsh can't read this device's connections on this system."}}));
}

// --- the command line -------------------------------------------------------

TEST(ActivityCommand, PrintsConnectionsAndTheNoticeOrTheWholeAnswer) {
    const Json answer =
        Json{{"available", true},
             {"reporting_notice", "Your IT team records internal connections."},
             {"events", quillmarsh::service::flow_events(joined(office_snapshot()))},
             {"summary", {{"connections", 6}, {"unattributed", 1}, {"listening", 1}}},
             {"coverage", {{"complete", false}}}};
    std::vector<std::string> asked;
    // Stands in for the call to the service: it notes which method was asked for and returns the
    // same answer every time.
    auto call = [&](const std::string& method, const Json&) {
        asked.push_back(method);
        return answer;
    };
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(quillmarsh::cli::run({"activity"}, {in, out, err}, call), 0);
    const std::string text = out.str();
    EXPECT_NE(text.find("Reporting: Your IT team records internal connections."),
              std::string::npos);
    EXPECT_NE(text.find("- tcp  10.1.2.3:443  curl (pid 100)"), std::string::npos) << text;
    EXPECT_NE(text.find("- tcp  10.1.2.4:80  (no program found)"), std::string::npos) << text;
    EXPECT_EQ(text.find(":22  sshd"), std::string::npos);  // the listener is not a connection
    // These three numbers come from the answer's summary, 6, 1 and 1.
    EXPECT_NE(text.find("6 connection(s), 1 without a program; 1 listening port(s)"),
              std::string::npos);
    // Printed because coverage.complete is false in the answer.
    EXPECT_NE(text.find("Some programs could not be looked at"), std::string::npos);

    // A separate stream keeps the earlier text out of the JSON, which must parse as a whole.
    // Comparing it with the full answer shows that --json drops nothing, coverage included.
    std::ostringstream json_out;
    EXPECT_EQ(quillmarsh::cli::run({"activity", "--json"}, {in, json_out, err}, call), 0);
    EXPECT_EQ(Json::parse(json_out.str()), answer);
    // Each run makes exactly one request, and the activity command asks for it under the name
    // get_flows.
    EXPECT_EQ(asked, (std::vector<std::string>{"get_flows", "get_flows"}));
}

}  // namespace
