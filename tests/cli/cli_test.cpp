// The command line against scripted service answers: which method it calls
// with which payload, what a person reads, and the exit code a script sees.
#include "cli.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace {

using quillmarsh::Json;
namespace cli = quillmarsh::cli;

// The code starts at -1, a value no test expects, so a run that never sets it cannot pass for a
// real exit code. The calls in asked stay in the order they were made, each with its payload,
// which lets a test check the request as well as prove that none was sent.
struct CliRun {
    int code = -1;
    std::string out, err;
    std::vector<std::pair<std::string, Json>> asked;
};

// Runs the command line with one scripted answer per method.
CliRun run(const std::vector<std::string>& args, const std::map<std::string, Json>& answers) {
    CliRun r;
    std::istringstream in;
    std::ostringstream out, err;
    // The callback stands in for the service and runs inside cli::run, so it can hold the local
    // result and the answers by reference. It records the call before looking up an answer, so a
    // method without a script still shows up in asked.
    r.code = cli::run(args, {in, out, err}, [&](const std::string& method, const Json& payload) {
        r.asked.emplace_back(method, payload);
        const auto it = answers.find(method);
        // A method without a scripted answer gets JSON null and does not stop the test. A command
        // that calls the wrong method therefore shows itself through its output, its exit code or
        // the recorded calls.
        return it == answers.end() ? Json(nullptr) : it->second;
    });
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Tests look for pieces, so wording around a piece can change without breaking them. An empty
// piece would be found in any text and prove nothing.
bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

// The reason key is present even when no reason is passed; it then holds JSON null.
Json site(const char* id, const char* name, const char* state, Json reason = nullptr) {
    return Json{{"site_id", id}, {"name", name}, {"state", state}, {"reason", std::move(reason)}};
}

// Enrolment, tunnel mode and kill switch are fixed here, so rows built with this differ only in
// state, connection flag, sites and reason. Pass sites through Json::array, because a bare braced
// list can be read as an object or as a single value.
Json status(const char* state, bool connected, Json sites, Json reason = nullptr) {
    return Json{{"state", state},
                {"reason", std::move(reason)},
                {"enrolled", true},
                {"connected", connected},
                {"sites", std::move(sites)},
                {"tunnel_mode", "split_include"},
                {"kill_switch", {{"state", "standby"}}}};
}

// The exit code has to follow the sites, not the top-level state. Four rows report the state
// "connected" with a site other than the standby, yet only those where each such site carries
// traffic end with 0.
TEST(ConnectCommand, ExitsOneAndNamesEverySiteItDidNotReach) {
    struct Case {
        const char* what;
        Json answer;
        int code;
        std::vector<std::string> err_has;
        const char* connected_line;
    };
    // Two rows share this site: alone it must read "Not connected", beside a working head office
    // "Partly connected".
    const Json lab_failed = site("lab", "Lab appliance", "failed", "The tunnel could not start.");
    for (const Case& c : std::vector<Case>{
             {"every site carrying",
              status("connected", true, Json::array({site("hq", "Head office", "connected")})),
              0,
              {},
              "Connected:   yes"},
             {"the only site failed while the state says connected",
              status("connected", false, Json::array({lab_failed})),
              1,
              {"Not connected", "Not reached: Lab appliance (failed: The tunnel could not start.)"},
              "Connected:   no"},
             {"one of two sites failed",
              status("connected", true,
                     Json::array({site("hq", "Head office", "connected"), lab_failed})),
              1,
              {"Partly connected: reached Head office", "Not reached: Lab appliance (failed"},
              "Connected:   yes"},
             {"the appliance never answered",
              status("connected", true,
                     Json::array(
                         {site("lab", "Lab appliance", "not_answering", "nothing reaches it")})),
              1,
              {"Not connected", "Not reached: Lab appliance (not answering: nothing reaches it)"},
              "Connected:   no"},
             {"refused by the workplace",
              status("blocked", false, Json::array(), "Your disk is not encrypted."),
              1,
              {"Not connected: Your disk is not encrypted."},
              "Connected:   no"},
             {"a site with no apps is no failure",
              status("connected", true,
                     Json::array({site("hq", "Head office", "connected"),
                                  site("dr", "Standby", "no_apps")})),
              0,
              {},
              "Connected:   yes"}}) {
        SCOPED_TRACE(c.what);
        // In the row where the appliance never answers, the reply says connected is true, yet the
        // expected line is "Connected:   no". The printed line must therefore weigh the sites too
        // and not just copy the flag.
        const CliRun r = run({"connect"}, {{"connect", c.answer}});
        EXPECT_EQ(r.code, c.code) << r.err;
        for (const auto& piece : c.err_has) EXPECT_TRUE(has(r.err, piece)) << r.err;
        // Rows that succeed list no error pieces, so the loop above checks nothing for them. This
        // demands that success leaves the error stream empty.
        if (c.code == 0) {
            EXPECT_EQ(r.err, "");
        }
        // The connection line belongs on standard output in failing rows as well, so a script can
        // read it whatever the exit code.
        EXPECT_TRUE(has(r.out, c.connected_line)) << r.out;
    }
}

// Asking for the status succeeds with 0 even when the device is disconnected, unlike connect,
// where an unreached site gives 1.
TEST(StatusCommand, ASiteIsShownAsItIsNow) {
    const CliRun r = run(
        {"status"},
        {{"get_status",
          status("disconnected", false,
                 Json::array({site("lab", "Lab appliance", "disconnected", "Not connected.")}))}});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "Connected:   no")) << r.out;
    // The bracket closes right after the state, so the site's reason must not be added inside it
    // here.
    EXPECT_TRUE(has(r.out, "Sites:       Lab appliance (disconnected)")) << r.out;
    // The opening bracket matters: "(disconnected)" contains "connected)" but not "(connected)",
    // so only a site wrongly shown as connected trips this check.
    EXPECT_FALSE(has(r.out, "(connected)")) << r.out;
}

TEST(SwitchCommands, AskTheServiceAndRefuseWithTheOrganisationsReason) {
    const std::string pinned = "Your workplace keeps the kill switch on for this device.";
    // The service answers with the switch still on although off was asked for. The refused flag
    // turns that into exit code 1, with the reason on the error stream and the value still in
    // force on standard output.
    CliRun r = run(
        {"kill-switch", "off"},
        {{"set_kill_switch",
          Json{{"kill_switch", true}, {"refused", true}, {"reason", pinned}, {"state", "armed"}}}});
    EXPECT_EQ(r.code, 1);
    // Comparing the whole list proves that exactly one call was made, and that "off" became the
    // boolean false.
    EXPECT_EQ(
        r.asked,
        (std::vector<std::pair<std::string, Json>>{{"set_kill_switch", Json{{"enabled", false}}}}));
    EXPECT_TRUE(has(r.err, pinned)) << r.err;
    EXPECT_TRUE(has(r.out, "Kill switch: yes (set by your organisation)")) << r.out;

    r = run({"kill-switch", "on"}, {{"set_kill_switch", Json{{"kill_switch", true},
                                                             {"refused", false},
                                                             {"reason", nullptr},
                                                             {"state", "armed"}}}});
    EXPECT_EQ(r.code, 0);
    // The result was replaced by the new run, so index 0 is this command's call and not the
    // earlier one. The at() call throws if nothing was asked, which fails the test.
    EXPECT_EQ(r.asked.at(0).second, Json({{"enabled", true}}));
    EXPECT_TRUE(has(r.out, "Kill switch: on (armed)")) << r.out;

    r = run(
        {"full-tunnel", "on"},
        {{"set_full_tunnel",
          Json{{"full_tunnel", false}, {"refused", true}, {"reason", "Your workplace decides."}}}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.asked.at(0),
              (std::pair<std::string, Json>{"set_full_tunnel", {{"enabled", true}}}));
    EXPECT_TRUE(has(r.err, "Your workplace decides.")) << r.err;

    // Both full-tunnel answers carry the value false; only the refused flag differs. The exit code
    // moves from 1 to 0 with it, so it has to come from that flag and not from the value.
    r = run({"full-tunnel", "off"},
            {{"set_full_tunnel",
              Json{{"full_tunnel", false}, {"refused", false}, {"reason", nullptr}}}});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "Full tunnel: off")) << r.out;

    // Usage errors end with 2, apart from the 1 of a refusal. The rows cover a missing value, an
    // unknown word, a digit in place of on or off, minutes given with off, and a window of zero
    // minutes.
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"kill-switch"},
                                                  {"kill-switch", "maybe"},
                                                  {"full-tunnel", "1"},
                                                  {"debug-logging", "off", "--minutes", "5"},
                                                  {"debug-logging", "on", "--minutes", "0"}}) {
        r = run(wrong, {});
        EXPECT_EQ(r.code, 2) << wrong.back();
        // Arguments must be checked before the service is called, or a mistyped command could
        // still change a setting.
        EXPECT_TRUE(r.asked.empty());
    }
}

TEST(DebugLoggingCommand, AWindowIsSentAsMinutesAndShownAsItsEnd) {
    CliRun r = run(
        {"debug-logging", "on", "--minutes", "30"},
        {{"set_debug_logging", Json{{"debug", true}, {"log_level", "DEBUG"}, {"until", 1.0e9}}}});
    EXPECT_EQ(r.code, 0);
    // The minutes must arrive as the number 30; the string "30" would compare unequal.
    EXPECT_EQ(r.asked.at(0).second, Json({{"enabled", true}, {"minutes", 30}}));
    EXPECT_TRUE(has(r.out, "Debug logging: on until ")) << r.out;

    r = run(
        {"debug-logging", "off"},
        {{"set_debug_logging", Json{{"debug", false}, {"log_level", "INFO"}, {"until", nullptr}}}});
    EXPECT_EQ(r.code, 0);
    // Equality covers the whole object, so a minutes key sent along with off, even a null one,
    // would fail here.
    EXPECT_EQ(r.asked.at(0).second, Json({{"enabled", false}}));
    // With a null end the line must stop after "off", which is why the full output is compared and
    // not just a piece.
    EXPECT_EQ(r.out, "Debug logging: off\n");
}

TEST(IdentityCommand, PrintsTheDeviceOrTheWholeAnswer) {
    const Json answer = {{"agent_version", "0.1.0"},
                         {"device_id", "dev-1"},
                         {"org_name", nullptr},
                         {"user_principal", "ana@example.org"},
                         {"principal_verified", true},
                         {"site_name", "Head office"},
                         {"site_id", "hq"},
                         {"platform", "linux"},
                         {"broker_url", "https://broker.example.org"},
                         {"enrolled", true},
                         {"secure_store", true},
                         {"sign_in", {{"state", "signed_in"}}}};
    CliRun r = run({"identity"}, {{"get_identity", answer}});
    EXPECT_EQ(r.code, 0);
    for (const char* line :
         {"Device:       dev-1", "Account:      ana@example.org (verified)",
          "Broker:       https://broker.example.org", "Site:         Head office"})
        EXPECT_TRUE(has(r.out, line)) << line << "\n" << r.out;
    // Comparing parsed values ignores spacing and key order but still requires each field,
    // including the null organisation name. Any extra text around the JSON would make the parse
    // throw.
    r = run({"identity", "--json"}, {{"get_identity", answer}});
    EXPECT_EQ(Json::parse(r.out), answer);
}

TEST(DiagnosticsCommand, NamesWhatTheHostLacks) {
    const Json answer = {
        {"results", Json::object()},
        {"host", Json::array({Json{{"name", "wireguard"},
                                   {"status", "fail"},
                                   {"detail", "Install the wireguard-go package."}},
                              Json{{"name", "resolver"},
                                   {"status", "ok"},
                                   {"detail", "openresolv takes a tunnel's name servers."}}})}};
    // A failed host check is a finding, not a failure of the command, so the exit code stays 0.
    const CliRun r = run({"diagnostics"}, {{"run_diagnostics", answer}});
    EXPECT_EQ(r.code, 0);
    // One unbroken piece pins the heading, the order of the rows and the padding: "FAIL" and "ok"
    // are both filled to six characters so that the names line up.
    EXPECT_TRUE(has(r.out,
                    "This device:\nFAIL  wireguard: Install the wireguard-go package.\n"
                    "ok    resolver: openresolv"))
        << r.out;
}

}  // namespace
