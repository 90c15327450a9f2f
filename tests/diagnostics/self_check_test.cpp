// The self-check's grading, stage by stage, with probes injected; and the
// bounds and switches of the real probes.
#include "support/self_check.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

using quillmarsh::Json;
using quillmarsh::testing::ScopedEnv;
using namespace quillmarsh::support;

namespace {

// Comparing with a whole entry, not just its status, also pins the sentence and rules out extra
// keys.
Json entry(const char* status, const std::string& detail) {
    return Json{{"status", status}, {"detail", detail}};
}

ProbeResult ok() {
    return ProbeResult{true, ""};
}

}  // namespace

TEST(SelfCheckStages, Local) {
    // Null or an empty object says nothing about the route, so the stage stays unchecked. Keys
    // that are present but null say that there is no default route, which is a failure;
    // parse_default_route gives that form for a table without one.
    EXPECT_EQ(check_local(nullptr)["status"], "unchecked");
    EXPECT_EQ(check_local(Json::object())["status"], "unchecked");
    EXPECT_EQ(check_local(Json{{"gateway_ip", nullptr}, {"interface", nullptr}}),
              entry("fail",
                    "This device isn't connected to any network right now. Check your "
                    "Wi-Fi or network cable."));
    EXPECT_EQ(check_local(Json{{"gateway_ip", "10.0.0.1"}, {"interface", "eth0"}}),
              entry("ok", "This device is on a network (10.0.0.1, via eth0)."));
    // Without an interface the "via" part is left out of the sentence instead of being printed
    // empty.
    EXPECT_EQ(check_local(Json{{"gateway_ip", "10.0.0.1"}}),
              entry("ok", "This device is on a network (10.0.0.1)."));
}

TEST(SelfCheckStages, NameLookup) {
    int asked = 0;
    // Counts its calls, so that the address cases further down can prove that no lookup was made.
    const Resolve fails = [&](const std::string&) {
        ++asked;
        return ProbeResult{false, "EAI_NONAME"};
    };
    EXPECT_EQ(check_dns(std::nullopt, fails)["status"], "unchecked");
    EXPECT_EQ(check_dns("broker.example", [](const std::string&) { return ok(); }),
              entry("ok", "Name lookups are working."));
    // The failure's kind is for the debug log, never the sentence.
    EXPECT_EQ(check_dns("broker.example", fails),
              entry("fail",
                    "This device couldn't look up broker.example. Name lookups aren't "
                    "working, so nothing will connect."));
    // An address needs no lookup: unchecked, never a pass.
    asked = 0;
    // IPv4, bare IPv6 and bracketed IPv6 must each be recognised as an address and not be taken
    // for a host name.
    for (const char* address : {"192.0.2.10", "2001:db8::1", "[2001:db8::1]"}) {
        EXPECT_EQ(check_dns(std::string(address), fails)["status"], "unchecked") << address;
    }
    // The status alone would not show that the probe was skipped; the counter, reset just before
    // the loop, does.
    EXPECT_EQ(asked, 0);

    // The odd spacing and capitals are deliberate: the value must be trimmed and compared without
    // regard to case.
    ScopedEnv off(RESOLVE_ENV, " Off ");
    // An empty Resolve means that no probe is injected, and that is when the switch decides. The
    // check below passes a probe under the same setting and still gets "ok".
    EXPECT_EQ(check_dns("broker.example", Resolve{}),
              entry("unchecked", "Name lookups aren't being checked on this device."));
    // An injected probe is used as passed in; the switch lives at the socket.
    EXPECT_EQ(check_dns("broker.example", [](const std::string&) { return ok(); })["status"], "ok");
}

TEST(SelfCheckStages, Switches) {
    struct Case {
        // Unset and empty are different: with no variable the probe is enabled, while a variable
        // set to the empty string turns it off. A value outside the listed "off" words, such as
        // "anything", leaves it on.
        std::optional<std::string> value;
        bool enabled;
    } cases[] = {{std::nullopt, true}, {"", false},       {"0", false},   {"false", false},
                 {"no", false},        {" Off ", false},  {"OFF", false}, {"1", true},
                 {"yes", true},        {"anything", true}};
    for (const auto& c : cases) {
        // Both variables get the same value in each round because the two switches must read it by
        // the same rules.
        ScopedEnv resolve(RESOLVE_ENV, c.value);
        ScopedEnv reach(REACH_ENV, c.value);
        EXPECT_EQ(resolve_enabled(), c.enabled) << c.value.value_or("(unset)");
        EXPECT_EQ(reach_enabled(), c.enabled) << c.value.value_or("(unset)");
    }
}

TEST(SelfCheckStages, Broker) {
    // The portal's reason takes the place of the failure's own: the case using it also passes
    // "timed out", which must not appear in the result.
    const Json portal = {{"checked", true},
                         {"state", "captive"},
                         {"reason", "This network wants you to sign in to it first."}};
    struct Case {
        const char* what;
        bool enrolled, paused;
        // Three states: reached, failed, and empty for no contact yet. Empty is graded unchecked,
        // never fail, and the paused flag then picks the sentence. The first case passes true here
        // and is still unchecked, since a device that isn't enrolled is settled before any contact
        // result counts.
        std::optional<bool> ok;
        std::optional<std::string> reason;
        Json captive;
        Json expected;
    } cases[] = {
        {"not enrolled",
         false,
         false,
         true,
         {},
         nullptr,
         entry("unchecked",
               "This device hasn't been set up with your workplace yet, so there was "
               "nothing to reach.")},
        {"reached",
         true,
         false,
         true,
         {},
         nullptr,
         entry("ok", "Quillmarsh reached your workplace.")},
        {"no contact yet, paused",
         true,
         true,
         std::nullopt,
         {},
         nullptr,
         entry("unchecked", "You paused Quillmarsh, so it hasn't contacted your workplace.")},
        {"no contact yet",
         true,
         false,
         std::nullopt,
         {},
         nullptr,
         entry("unchecked", "Quillmarsh hasn't contacted your workplace yet.")},
        {"failed behind a portal", true, false, false, "timed out", portal,
         entry("fail", "This network wants you to sign in to it first.")},
        {"failed with a sentence", true, false, false, "The broker is down.", nullptr,
         entry("fail", "The broker is down.")},
        {"failed without one", true, false, false, std::nullopt, nullptr,
         entry("fail", "Quillmarsh couldn't reach your workplace.")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_broker(c.enrolled, c.paused, c.ok, c.reason, c.captive), c.expected)
            << c.what;
}

TEST(SelfCheckStages, Tunnel) {
    // The empty name must be dropped before the sentence is built; otherwise the list would show a
    // gap between Lagos and Lima.
    const Json three = {{"unreachable", {"Berlin", "Lagos", "", "Lima"}}};
    const Json none = {{"unreachable", Json::array()}};
    struct Case {
        const char* what;
        bool enrolled, paused, up;
        // Liveness is "carrying", "never", "stale" or null for unknown. A tunnel that is up earns
        // "ok" only with "carrying", and even then an unreachable site in the summary makes it
        // fail. Null gives unchecked, because a tunnel being up does not prove that traffic gets
        // through.
        Json summary, liveness;
        // Used when the tunnel is down: a given reason becomes the whole sentence, and without one
        // a general sentence stands in.
        std::optional<std::string> reason;
        const char* status;
        std::string detail;
    } cases[] = {
        {"not enrolled",
         false,
         false,
         true,
         none,
         "carrying",
         {},
         "unchecked",
         "This device hasn't been set up yet, so there's no connection to test."},
        {"paused",
         true,
         true,
         true,
         none,
         "carrying",
         {},
         "unchecked",
         "You paused Quillmarsh, so its connection is down on purpose."},
        {"never answered",
         true,
         false,
         true,
         none,
         "never",
         {},
         "fail",
         "Quillmarsh set up the connection to your work network, but your firewall hasn't "
         "answered it. Work apps won't be reachable until it does."},
        {"stale",
         true,
         false,
         true,
         none,
         "stale",
         {},
         "fail",
         "Quillmarsh's connection to your work network was working and has stopped responding. "
         "It's still trying."},
        {"three sites unreachable",
         true,
         false,
         true,
         three,
         "carrying",
         {},
         "fail",
         "You're connected, but you can't reach Berlin, Lagos and Lima right now."},
        {"liveness unknown",
         true,
         false,
         true,
         none,
         nullptr,
         {},
         "unchecked",
         "Quillmarsh is connected to your work network, but it couldn't check whether traffic is "
         "really getting through on this device."},
        {"carrying",
         true,
         false,
         true,
         none,
         "carrying",
         {},
         "ok",
         "You're connected to your work network and it's answering."},
        {"down with a reason", true, false, false, none, nullptr, "Access is paused by IT.", "fail",
         "Access is paused by IT."},
        {"down",
         true,
         false,
         false,
         none,
         nullptr,
         {},
         "fail",
         "This device isn't connected to your work network."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_tunnel(c.enrolled, c.paused, c.up, c.summary, c.liveness, c.reason),
                  entry(c.status, c.detail))
            << c.what;
}

TEST(SelfCheckStages, Apps) {
    // Two entries can be dialled. Git shows that a port given as text and an upper-case protocol
    // are accepted. The entry without a name and the UDP one are not dialled but still count
    // towards the total, hence "2 of the 4".
    const Json tcp_and_udp = {
        {{"name", "Wiki"}, {"host", "wiki.corp"}, {"port", 443}},
        {{"name", "Git"}, {"host", "git.corp"}, {"port", "22"}, {"protocol", "TCP"}},
        {{"host", "10.0.0.9"}, {"port", 8080}},
        {{"name", "Voice"}, {"host", "sip.corp"}, {"port", 5060}, {"protocol", "udp"}}};
    const Json none = {{"unreachable", Json::array()}};
    // Shared by reference with reach_all, which records every dial here, so it has to be cleared
    // before a later check can rely on it being empty.
    std::vector<std::string> dialled;
    auto reach_all = [&](const std::string& host, int port) {
        dialled.push_back(host + ":" + std::to_string(port));
        return ok();
    };
    EXPECT_EQ(check_apps(true, true, none, "carrying", tcp_and_udp, reach_all),
              entry("ok", "Quillmarsh reached 2 of the 4 app(s) you've been given access to."));
    // Exact contents and order: the apps are dialled as listed, and the text port "22" arrives as
    // the number 22.
    EXPECT_EQ(dialled, (std::vector<std::string>{"wiki.corp:443", "git.corp:22"}));

    const Json two = {{{"name", "Wiki"}, {"host", "wiki.corp"}, {"port", 443}},
                      {{"name", "Git"}, {"host", "git.corp"}, {"port", 22}}};
    // The failure code given here must not reach the user: the expected sentence names the app and
    // leaves out ECONNREFUSED.
    auto git_silent = [](const std::string& host, int) {
        return host == "git.corp" ? ProbeResult{false, "ECONNREFUSED"} : ok();
    };
    EXPECT_EQ(check_apps(true, true, none, "carrying", two, git_silent),
              entry("fail", "Quillmarsh couldn't reach Git, which you've been given access to."));
    // Unknown liveness does not hold the dialling back, unlike "never" and "stale" in the table
    // below. With every app reached, the sentence also drops the "of the" count.
    EXPECT_EQ(check_apps(true, true, none, nullptr, two, reach_all),
              entry("ok", "The 2 app(s) you've been given access to are reachable."));

    // Forgets the dials made above, so that the emptiness check after the loop speaks for the
    // table alone.
    dialled.clear();
    struct Case {
        const char* what;
        bool enrolled, up;
        Json summary, liveness, apps;
        const char* status;
    } cases[] = {
        {"not enrolled", false, true, none, "carrying", two, "unchecked"},
        {"nothing granted", true, true, none, "carrying", Json::array(), "unchecked"},
        {"tunnel down", true, false, none, "carrying", two, "unchecked"},
        {"tunnel carries nothing", true, true, none, "never", two, "unchecked"},
        {"stale tunnel", true, true, none, "stale", two, "unchecked"},
        {"a site unreachable", true, true, Json{{"unreachable", {"Lima"}}}, "carrying", two,
         "fail"},
        {"only UDP apps", true, true, none, "carrying",
         Json::array({{{"host", "sip.corp"}, {"port", 5060}, {"protocol", "udp"}}}), "unchecked"},
    };
    // Each case must be settled without a dial, either because an earlier condition stops it or
    // because no app can be dialled. An unreachable site is the one that fails; the others stay
    // unchecked.
    for (const auto& c : cases)
        EXPECT_EQ(check_apps(c.enrolled, c.up, c.summary, c.liveness, c.apps, reach_all)["status"],
                  c.status)
            << c.what;
    // A tunnel fault is never dialled into an app fault.
    EXPECT_TRUE(dialled.empty());

    // As with name lookups, the switch shows only when the probe passed in is empty, so Reach{} is
    // needed here; reach_all would be used despite it.
    ScopedEnv off(REACH_ENV, "off");
    EXPECT_EQ(check_apps(true, true, none, "carrying", two, Reach{}),
              entry("unchecked",
                    "Your work network is connected. Whether your apps answer isn't "
                    "being checked on this device."));
}

TEST(SelfCheckStages, AHostMissingWhatATunnelNeedsFailsTheTunnelStage) {
    SelfCheckInputs in;
    in.resolve = [](const std::string&) { return ok(); };
    in.enrolled = true;
    // Two failing entries and one passing: the failing details are joined with a space in list
    // order, and "All there." must not show up.
    in.host_readiness = Json::array(
        {Json{{"name", "wireguard"}, {"status", "fail"}, {"detail", "No WireGuard."}},
         Json{{"name", "resolver"}, {"status", "fail"}, {"detail", "No resolver manager."}},
         Json{{"name", "programs"}, {"status", "ok"}, {"detail", "All there."}}});
    EXPECT_EQ(evaluate(in)["tunnel"], entry("fail", "No WireGuard. No resolver manager."));

    // Nothing failed: the stage is graded as before.
    SelfCheckInputs fine = in;
    // Keeps only the passing entry, the third in the list, to compare with a host whose readiness
    // is not known at all.
    fine.host_readiness = Json::array({in.host_readiness[2]});
    SelfCheckInputs none = in;
    none.host_readiness = nullptr;
    EXPECT_EQ(evaluate(fine)["tunnel"], evaluate(none)["tunnel"]);
    // The two results would also be equal if both still carried the host failure; this rules that
    // out.
    EXPECT_EQ(evaluate(none)["tunnel"]["detail"].get<std::string>().find("No WireGuard"),
              std::string::npos);
}

TEST(SelfCheckStages, EvaluateListsEveryStageInOrder) {
    // Left at its defaults apart from the resolver, so the stages have no facts to grade.
    SelfCheckInputs in;
    in.resolve = [](const std::string&) { return ok(); };
    const Json results = evaluate(in);
    std::vector<std::string> keys;
    // Walks the keys as stored. This holds only while Json keeps insertion order and evaluate adds
    // the stages in this order; sorted keys would put "apps" first.
    for (auto it = results.begin(); it != results.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"local", "dns", "broker", "tunnel", "apps"}));
    for (const auto& [key, value] : results.items()) {
        EXPECT_EQ(value["status"], "unchecked") << key;  // nothing known: nothing passes
        EXPECT_FALSE(value["detail"].get<std::string>().empty()) << key;
    }
}

TEST(SelfCheckStages, Listing) {
    // One name stands alone, two are joined by "and", and longer lists use commas with none before
    // the "and".
    EXPECT_EQ(_listed({"a"}), "a");
    EXPECT_EQ(_listed({"a", "b"}), "a and b");
    EXPECT_EQ(_listed({"a", "b", "c"}), "a, b and c");
}

TEST(SelfCheckProbes, ALookupThatHangsIsCutAtItsBound) {
    const auto start = std::chrono::steady_clock::now();
    // The lookup sleeps for 2 seconds against a bound of 0.2, so the call must return while the
    // lookup is still running. The lambda captures nothing, which matters because it can outlive
    // this call and must not touch the test's locals.
    const ProbeResult result = default_resolve("slow.example", 0.2, [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return 0;
    });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.failure, "timeout");
    // One second lies between the bound and the sleep: it leaves room for a slow machine, yet
    // fails if the call waits for the lookup to finish.
    EXPECT_LT(took, std::chrono::seconds(1));

    // The injected lookup returns a getaddrinfo-style code: zero is success, and an error code is
    // reported by its symbolic name, not as a number.
    EXPECT_TRUE(default_resolve("x", 1.0, [](const std::string&) { return 0; }).ok);
    EXPECT_EQ(default_resolve("x", 1.0, [](const std::string&) { return EAI_NONAME; }).failure,
              "EAI_NONAME");
}

TEST(SelfCheckProbes, RouteTables) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    // The first row is the local subnet, whose destination and mask are not zero, so it must be
    // passed over for the second. The addresses are hex with the bytes reversed: 0100A8C0 is read
    // from the end as C0, A8, 00, 01, giving 192.168.0.1.
    EXPECT_EQ(parse_default_route(header +
                                  "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
                                  "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"),
              Json({{"gateway_ip", "192.168.0.1"}, {"interface", "eth0"}}));
    // A readable table without a default route gives an object with both fields null, not a null
    // result; check_local grades the two differently.
    EXPECT_EQ(parse_default_route(header +
                                  "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"),
              Json({{"gateway_ip", nullptr}, {"interface", nullptr}}));
    // A zero gateway on a default route means that the link itself is the way out, as on a
    // point-to-point interface. It is reported as "on-link", because a null gateway would read as
    // no route at all.
    EXPECT_EQ(parse_default_route(header +
                                  "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"),
              Json({{"gateway_ip", "on-link"}, {"interface", "ppp0"}}));
    // An all-zero IPv6 address as the table writes it: 32 hex digits without colons.
    const std::string zeros(32, '0');
    // The IPv6 table has no header line, and its addresses are in reading order, so the next hop
    // becomes fe80::1 without any swapping. The second row also has a zero destination and prefix
    // length, but it sits on the loopback interface and must not be chosen.
    EXPECT_EQ(parse_default_route6(zeros + " 00 " + zeros +
                                   " 00 fe800000000000000000000000000001 "
                                   "00000400 00000001 00000000 00000003 eth0\n" +
                                   zeros + " 00 " + zeros + " 00 " + zeros +
                                   " ffffffff 00000001 00000000 00200200 lo\n"),
              Json({{"gateway_ip", "fe80::1"}, {"interface", "eth0"}}));
    // With only the loopback row left there is no usable route, and the result is null, unlike the
    // IPv4 parser's object of null fields. Callers must handle both forms.
    EXPECT_TRUE(parse_default_route6(zeros + " 00 " + zeros + " 00 " + zeros +
                                     " ffffffff 00000001 00000000 00200200 lo\n")
                    .is_null());
}
