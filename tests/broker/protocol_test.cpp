/*
 * Checks the broker protocol's builders, parsers and validators without a network: answers are
 * JSON literals handed straight to the functions, and results are compared in place. Bad input is
 * refused in two ways, and the tests pin down which one applies where. Builders, validators and
 * the answer parsers in the table throw ProtocolError, while times and posture requirements come
 * back as an empty optional, and diagnostics and flow windows read as switched off. The tests
 * share only constants and small helpers, so they do not depend on the order they run in.
 */
#include "broker/protocol.h"

#include <gtest/gtest.h>

#include <functional>

namespace quillmarsh::broker {
namespace {

// The device the tests act as. Paths naming "other" or "other-device" stand against it, so a
// validator has to compare the id and not just the shape of the path.
const std::string DEV = "3f6c0a2e-0d4b-4b7e-9f55-1f9a3c1e2d77";
// Used where a key must be accepted; the enrol test swaps it for "not-a-key" to provoke a refusal.
const std::string KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";

Json j(const char* text) {
    return Json::parse(text);
}

// The three good times are one instant written in different zones: 15:45:12 less two hours and
// 09:45:12.5 plus four hours both land on 13:45:12 UTC, the last with half a second over.
TEST(ProtocolTime, ParsesOffsetsAndRefusesZonelessOrImpossibleTimes) {
    auto a = parse_utc_time("2024-05-01T13:45:12Z");
    auto b = parse_utc_time("2024-05-01T15:45:12+02:00");
    auto c = parse_utc_time("2024-05-01T09:45:12.500-04:00");
    // Fatal on failure, because the lines below dereference all three optionals.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*c - *a, std::chrono::milliseconds(500));
    // Formatting goes back to whole seconds with a Z.
    EXPECT_EQ(format_utc_time(*a), "2024-05-01T13:45:12Z");
    // Each text fails for its own reason: no zone, a day February lacks, no time of day, nothing
    // at all, hour 24, a well-formed but refused year 9999, a trailing character, a point without
    // digits, and a one-digit offset hour.
    for (const char* bad : {"2024-05-01T13:45:12", "2024-02-30T00:00:00Z", "2024-05-01", "",
                            "2024-05-01T24:00:00Z", "9999-01-01T00:00:00Z", "2024-05-01T13:45:12Zx",
                            "2024-05-01T13:45:12.Z", "2024-05-01T13:45:12+2:00"})
        EXPECT_FALSE(parse_utc_time(bad)) << bad;
}

TEST(ProtocolText, CleaningRemovesControlsAndCutsByCharacter) {
    // The literal is split after \x7f because a hex escape takes as many hex digits as follow, and
    // c is one. The controls vanish without a space in their place, the tab and newline included.
    EXPECT_EQ(clean_cloud_text("a\x01\tb\x7f"
                               "c\n",
                               300, false),
              "abc");
    // With the last argument true, the spaces at both ends go as well.
    EXPECT_EQ(clean_cloud_text("  hi  ", 300, true), "hi");
    // Three two-byte characters cut to two: no half character left behind.
    EXPECT_EQ(clean_cloud_text("\xc3\xa9\xc3\xa9\xc3\xa9", 2, false), "\xc3\xa9\xc3\xa9");
    // One byte per character here, so the byte size equals the character limit.
    EXPECT_EQ(clean_cloud_text(std::string(500, 'x'), 300, false).size(), 300u);
}

// The id becomes one path segment, so it must not contain anything that changes how the rest of
// the path is read.
TEST(ProtocolPaths, EmbedTheDeviceIdAndRefuseIdsThatWouldMoveTheRoute) {
    EXPECT_EQ(connect_path(DEV), "/api/v1/devices/" + DEV + "/connect");
    EXPECT_EQ(heartbeat_path(DEV), "/api/v1/devices/" + DEV + "/heartbeat");
    EXPECT_EQ(device_authorize_path(), "/api/v1/device/authorize");
    EXPECT_EQ(support_bundle_path(), "/api/v1/support/bundles");
    // A slash would add a segment, ? and # would end the path early, the dot names can be resolved
    // away, and %2f may be decoded to a slash later on. An empty id would leave two slashes in a
    // row.
    for (const char* bad : {"", "..", ".", "a/b", "a?b", "a b", "a%2fb", "a#b"})
        EXPECT_THROW(connect_path(bad), ProtocolError) << bad;
}

TEST(ProtocolBuilders, EnrolNeedsExactlyOneIdentity) {
    // Fixes the other arguments, so that the cases below differ only in the two identities.
    auto build = [](std::optional<std::string> principal, std::optional<std::string> code) {
        return build_enroll_request("pk", DEV, "linux", KEY, principal, code, std::nullopt,
                                    "0.1.0");
    };
    EXPECT_THROW(build("ana@example.com", "CODE"), ProtocolError);
    EXPECT_THROW(build(std::nullopt, std::nullopt), ProtocolError);
    // A principal made of blanks does not count as an identity.
    EXPECT_THROW(build("   ", std::nullopt), ProtocolError);
    auto body = build(std::nullopt, "CODE");
    EXPECT_EQ(body["enrollment_code"], "CODE");
    // The identity that was not given is left out of the body altogether, not sent as null.
    EXPECT_FALSE(body.contains("user_principal"));
    EXPECT_TRUE(body["hostname"].is_null());
    // A single identity is given here, so the malformed key is what causes the refusal.
    EXPECT_THROW(build_enroll_request("pk", DEV, "linux", "not-a-key", "a", std::nullopt,
                                      std::nullopt, "0.1.0"),
                 ProtocolError);
}

TEST(ProtocolBuilders, BodiesCarryOnlyTheirFields) {
    // Comparing the whole dumped text makes any additional field fail the test, which checking
    // single keys would not.
    EXPECT_EQ(build_enroll_requirements_request("pk").dump(), R"({"provisioning_key":"pk"})");
    EXPECT_EQ(build_heartbeat_request(true).dump(), R"({"is_online":true})");
    // The window id contains a slash; the next line has a good id but passes an object where the
    // records must be an array.
    EXPECT_THROW(build_flow_report("w/1", Json::array()), ProtocolError);
    EXPECT_THROW(build_flow_report("w1", Json::object()), ProtocolError);
    // Lines and an error exclude each other, and an empty list still counts as lines. The next
    // case gives neither, which is refused too.
    EXPECT_THROW(build_log_tail_answer("r1", std::vector<std::string>{}, false, "err"),
                 ProtocolError);
    EXPECT_THROW(build_log_tail_answer("r1", std::nullopt, false, std::nullopt), ProtocolError);
    // The text is compared exactly, so key order matters: request_id comes before error, which
    // sorted keys would reverse. The truncated flag is passed as false but does not appear in an
    // error answer.
    EXPECT_EQ(build_log_tail_answer("r1", std::nullopt, false, "boom").dump(),
              R"({"request_id":"r1","error":"boom"})");
    EXPECT_EQ(build_log_tail_answer("r1", std::vector<std::string>{"a"}, true, std::nullopt).dump(),
              R"({"request_id":"r1","lines":["a"],"truncated":true})");
}

// One row per answer: which parser, the answer, and whether it must be accepted.
struct Row {
    // Rows for the same parser share a name, so the failure message prints the answer too.
    const char* name;
    // The parsed value is dropped; only whether the parser throws counts here.
    std::function<void(const Json&)> parse;
    const char* answer;
    // True means no exception of any kind; false means a ProtocolError, and another exception type
    // fails the row.
    bool ok;
};

// The answer is parsed outside the expectations, so a malformed literal in the table stops the
// test with the JSON parser's exception and is never mistaken for a refusal. A failed row does not
// stop the ones after it.
void run_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        Json answer = Json::parse(row.answer);
        if (row.ok)
            EXPECT_NO_THROW(row.parse(answer)) << row.name << ": " << row.answer;
        else
            EXPECT_THROW(row.parse(answer), ProtocolError) << row.name << ": " << row.answer;
    }
}

TEST(ProtocolParsers, StrictAnswersTable) {
    // These wrappers discard the differing return types, so that the parsers all fit Row's one
    // signature. The enrol rows refuse a token with a space or line break and an id that is a
    // relative path.
    auto enroll = [](const Json& a) { parse_enroll_response(a); };
    auto posture = [](const Json& a) { parse_posture_response(a); };
    // An empty object is fine, and so is a null verdict, but a verdict that is given must be a
    // known word.
    auto heartbeat = [](const Json& a) { parse_heartbeat_response(a); };
    // A connectable grant needs a target, either at the top or in its sites; a refused one does
    // not. Ports must be whole numbers in range, so 70000 and 1.5 both fail. Site ids may not
    // repeat, even when the two ports differ.
    auto grant = [](const Json& a) { parse_connect_grant(a); };
    // The answer may be a bare boolean or an object holding one; the text "true" is not taken for
    // a boolean.
    auto requirements = [](const Json& a) { parse_enroll_requirements(a); };
    // Needs both the session and the enrollment code, and the expiry must carry a zone. An answer
    // that only says the authorization is pending is refused as well.
    auto token = [](const Json& a) { parse_device_token_grant(a); };
    // The expiry must be text: a number is refused.
    auto session = [](const Json& a) { parse_login_session(a); };
    auto introspect = [](const Json& a) { parse_session_introspection(a); };
    auto sources = [](const Json& a) { parse_source_status(a); };
    // The version is checked more loosely here than by validate_version_string: "latest" is
    // accepted, though "1.0 ; rm" is not. An available update must name a version, while an
    // unavailable one need not.
    auto manifest = [](const Json& a) { parse_update_manifest(a); };
    auto host = [](const Json& a) { parse_host_policy(a); };
    auto identity = [](const Json& a) { parse_identity_response(a); };
    run_rows({
        {"enroll", enroll, R"({"device_token":"t.k-1","device_uuid":"d1","principal_bound":true})",
         true},
        {"enroll", enroll, R"({"device_token":"t k","device_uuid":"d1"})", false},
        {"enroll", enroll, R"({"device_token":"a\r\nX-Evil: 1","device_uuid":"d1"})", false},
        {"enroll", enroll, R"({"device_token":"t","device_uuid":"../x"})", false},
        {"enroll", enroll, R"({"device_uuid":"d1"})", false},
        {"enroll", enroll, R"({"device_token":"t","device_uuid":"d1","principal_bound":"yes"})",
         false},
        {"enroll", enroll, R"([])", false},
        {"identity", identity, R"({"user_principal":"a@b","principal_bound":true})", true},
        {"identity", identity, R"({"user_principal":5})", false},
        {"requirements", requirements, R"(true)", true},
        {"requirements", requirements, R"({"require_enrollment_code":false})", true},
        {"requirements", requirements, R"({"require_enrollment_code":"true"})", false},
        {"requirements", requirements, R"({})", false},
        {"posture", posture, R"({"verdict":"pass","disk_encrypted":true,"os_version":"12"})", true},
        {"posture", posture, R"({"verdict":"great"})", false},
        {"posture", posture, R"({"verdict":"pass","disk_encrypted":"yes"})", false},
        {"posture", posture, R"({"disk_encrypted":true})", false},
        {"heartbeat", heartbeat, R"({})", true},
        {"heartbeat", heartbeat, R"({"posture_verdict":null,"preferred_site_id":""})", true},
        {"heartbeat", heartbeat, R"({"posture_verdict":"fail"})", true},
        {"heartbeat", heartbeat, R"({"posture_verdict":"excellent"})", false},
        {"heartbeat", heartbeat, R"({"posture_verdict":1})", false},
        {"grant", grant, R"({"connectable":false,"blocked_reason":"no"})", true},
        {"grant", grant, R"({"connectable":true,"target_host":"10.0.0.1","target_port":51820})",
         true},
        {"grant", grant, R"({"connectable":true})", false},
        {"grant", grant, R"({"connectable":"true"})", false},
        {"grant", grant, R"({"connectable":true,"target_host":"h\nEndpoint=x","target_port":1})",
         false},
        {"grant", grant, R"({"connectable":true,"target_host":"h","target_port":70000})", false},
        {"grant", grant, R"({"connectable":true,"target_host":"h","target_port":1.5})", false},
        {"grant", grant,
         R"({"connectable":true,"sites":[{"site_id":"a","target_host":"h","target_port":1},{"site_id":"a","target_host":"h","target_port":2}]})",
         false},
        {"grant", grant, R"({"connectable":true,"sites":[{"site_id":"a","target_host":"h"}]})",
         false},
        {"grant", grant,
         R"({"connectable":true,"sites":[{"site_id":"a","target_host":"h","target_port":1,"server_public_key":"short"}]})",
         false},
        {"grant", grant,
         R"({"connectable":false,"allowed_apps":[{"host":"10.0.0.0/24","host_kind":"ip"}]})", true},
        {"grant", grant, R"({"connectable":false,"allowed_apps":[{"host":"x","host_kind":"dns"}]})",
         false},
        {"grant", grant, R"({"connectable":false,"allowed_apps":[{"name":"no host"}]})", false},
        {"grant", grant, R"({"connectable":false,"allowed_apps":{}})", false},
        {"token", token,
         R"({"session":{"access_token":"s","expires_at":"2030-01-01T00:00:00Z","principal":"p"},"enrollment_code":"c"})",
         true},
        {"token", token,
         R"({"session":{"access_token":"s","expires_at":"2030-01-01T00:00:00","principal":"p"},"enrollment_code":"c"})",
         false},
        {"token", token,
         R"({"session":{"access_token":"s","expires_at":"2030-01-01T00:00:00Z","principal":"p"}})",
         false},
        {"token", token, R"({"status":"authorization_pending"})", false},
        {"session", session, R"({"expires_at":"2030-01-01T00:00:00Z","principal":"p"})", true},
        {"session", session, R"({"expires_at":1893456000,"principal":"p"})", false},
        {"introspect", introspect, R"({"active":false})", true},
        {"introspect", introspect, R"({"status":"active"})", false},
        {"sources", sources, R"({"sources":[{"available":true,"flow":"oidc"}]})", true},
        {"sources", sources, R"({"sources":[{"flow":"oidc"}]})", false},
        {"sources", sources, R"({"sources":"none"})", false},
        {"manifest", manifest, R"({"available":false,"reason":"current"})", true},
        {"manifest", manifest, R"({"available":true,"version":"latest"})", true},
        {"manifest", manifest, R"({"available":true})", false},
        {"manifest", manifest, R"({"available":true,"version":"1.0","signed_manifest":"!!!!"})",
         false},
        {"manifest", manifest, R"({"available":true,"version":"1.0","sha256":"abc"})", false},
        {"manifest", manifest, R"({"available":true,"version":"1.0 ; rm"})", false},
        {"host", host, R"({"version":1,"rules":[]})", true},
        {"host", host, R"({"rules":[1]})", false},
        {"host", host, R"({"version":1})", false},
    });
}

TEST(ProtocolParsers, GrantDropsRidingDocumentsAndKeepsExtras) {
    auto grant = parse_connect_grant(j(R"({"connectable":true,"blocked_reason":" a\u0001b ",
        "sites":[{"site_id":"hq","target_host":"vpn.example.com","target_port":51820,"mtu":1380}],
        "diagnostics":{"x":1},"agent_policy":{},"flow_collection":{},"posture_requirements":{}})"));
    EXPECT_FALSE(grant.contains("diagnostics"));
    EXPECT_FALSE(grant.contains("agent_policy"));
    EXPECT_EQ(grant["blocked_reason"], "ab");
    // A site field the parser has no rule for in these tests is carried through.
    EXPECT_EQ(grant["sites"][0]["mtu"], 1380);
    // The answer had no allowed_apps; the parser supplies an array, so readers can loop over it
    // without a check.
    EXPECT_TRUE(grant["allowed_apps"].is_array());
}

TEST(ProtocolParsers, SourceRowsWithUnknownFlowAreUnusable) {
    // A source is usable only if it is available and its flow is known. Row b fails on the flow
    // and row c on availability, yet both stay in the result with their flow or reason, so they
    // can still be shown.
    auto rows = parse_source_status(j(R"({"sources":[
        {"id":"a","available":true,"flow":"oidc"},
        {"id":"b","available":true,"flow":"telepathy"},
        {"id":"c","available":false,"reason":"down","flow":"saml"}]})"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0]["usable"]);
    EXPECT_FALSE(rows[1]["usable"]);
    EXPECT_EQ(rows[1]["flow"], "telepathy");
    EXPECT_FALSE(rows[2]["usable"]);
    EXPECT_EQ(rows[2]["reason"], "down");
}

TEST(ProtocolParsers, ManifestDecodesSignedBytes) {
    // The signed fields arrive as base64 and are returned as raw bytes, while the digest stays hex
    // and is folded to lower case.
    auto m = parse_update_manifest(j(R"({"available":true,"version":"0.2.0","channel":"beta",
        "sha256":"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
        "signed_manifest":"aGVsbG8=","manifest_signature":"AAE="})"));
    EXPECT_EQ(m.signed_manifest, "hello");
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty.
    EXPECT_EQ(m.manifest_signature, std::string("\x00\x01", 2));
    EXPECT_EQ(m.sha256->substr(0, 6), "abcdef");
    // With no update available, the other fields fall back to empty and false.
    auto none = parse_update_manifest(j(R"({"available":false})"));
    EXPECT_TRUE(none.signed_manifest.empty());
    EXPECT_FALSE(none.mandatory);
}

TEST(ProtocolValidators, VersionStrings) {
    // One to four numeric parts, with an optional suffix after - or +. An accepted text is
    // returned unchanged.
    for (const char* good :
         {"1", "0.1.0", "1.2.3.4", "1.2.3-rc.1", "1.2.3+build.5", "10.0.0-beta+x"})
        EXPECT_EQ(validate_version_string(good), good);
    // Among the refusals are a fifth part, an empty part, a leading v, a suffix sign with nothing
    // after it, and a space or & that would matter inside a URL.
    for (const char* bad :
         {"", "latest", "v1.2", "1..2", "1.2.", "1.2.3.4.5", "1.2 ", "1.2&x=1", "1.2-", "../1"})
        EXPECT_THROW(validate_version_string(bad), ProtocolError) << bad;
}

TEST(ProtocolValidators, SubmitPathsStayOnThisDevicesRoutes) {
    std::string flows = "/api/v1/devices/" + DEV + "/flows/w-1";
    std::string tails = "/api/v1/devices/" + DEV + "/log-tails/lt-1";
    // A valid path is returned as it came, and flow_submit_path must build that same text from the
    // device and window ids.
    EXPECT_EQ(validate_flow_submit_path(flows, DEV), flows);
    EXPECT_EQ(validate_submit_path(tails, DEV), tails);
    EXPECT_EQ(flow_submit_path(DEV, "w-1"), flows);
    // The path must be a local one that starts with a slash, names this device, and ends in
    // exactly one id. A full URL, a leading double slash, a query, an extra segment, dot names and
    // an encoded slash each break that.
    for (const std::string& bad :
         {std::string("https://evil.example/api/v1/devices/") + DEV + "/flows/w-1",
          std::string("//evil.example/api/v1/devices/") + DEV + "/flows/w-1",
          std::string("/api/v1/devices/other-device/flows/w-1"),
          "/api/v1/devices/" + DEV + "/flows/../../other/flows/w",
          "/api/v1/devices/" + DEV + "/flows/..", "/api/v1/devices/" + DEV + "/flows/",
          "/api/v1/devices/" + DEV + "/flows/w-1?x=1", "/api/v1/devices/" + DEV + "/flows/w-1/x",
          "/api/v1/devices/" + DEV + "/log-tails/w-1", "api/v1/devices/" + DEV + "/flows/w-1",
          "/api/v1/devices/" + DEV + "/flows/w%2F1"})
        EXPECT_THROW(validate_flow_submit_path(bad, DEV), ProtocolError) << bad;
    // The two kinds of path are not interchangeable: the log-tail validator refuses a flow path,
    // as the list above has the flow validator refuse a log-tail path.
    EXPECT_THROW(validate_submit_path(flows, DEV), ProtocolError);
}

TEST(ProtocolValidators, VerificationPagesOnlyOnAllowedOrigins) {
    std::vector<std::string> origins = {"https://broker.example.com", "https://Login.Example.org/"};
    // Port 443 is the https default, so writing it out does not make another origin. The address
    // is returned as given, port and query included.
    for (const char* good :
         {"https://broker.example.com/device", "https://broker.example.com:443/device?user_code=AB",
          "https://login.example.org/activate"})
        EXPECT_EQ(validate_verification_uri(good, origins), good);
    for (const char* bad :
         {"http://broker.example.com/device", "https://evil.example/device",
          "https://broker.example.com.evil.example/", "https://broker.example.com@evil.example/",
          "https://broker.example.com:8443/device", "javascript:alert(1)",
          "https://broker.example.com\\@evil.example/", "https:///device",
          "https://broker.example.com /x"})
        EXPECT_THROW(validate_verification_uri(bad, origins), ProtocolError) << bad;
    auto auth = [&](const char* uri) {
        Json a = {{"device_code", "dc"},
                  {"user_code", "AB-CD"},
                  {"verification_uri", uri},
                  {"expires_at", "2030-01-01T00:00:00Z"}};
        return parse_device_authorization(a, origins);
    };
    // The answer carries no interval, so this is the default.
    EXPECT_EQ(auth("https://broker.example.com/device").interval, 5);
    EXPECT_THROW(auth("https://evil.example/device"), ProtocolError);
}

TEST(ProtocolDocuments, DiagnosticsReadTotally) {
    std::string tail = "/api/v1/devices/" + DEV + "/log-tails/lt-1";
    // A request beyond the line limit and a notice with a newline, to show that such values are
    // adjusted and do not cost the whole document.
    Json answer = {{"diagnostics",
                    {{"debug_logging",
                      {{"enabled", true},
                       {"expires_at", "2030-01-01T00:00:00Z"},
                       {"user_notice", "IT turned on\ndetailed logs"}}},
                     {"log_tail_request",
                      {{"request_id", "lt-1"},
                       {"subsystem", "tunnel"},
                       {"max_lines", 999999},
                       {"submit_path", tail}}}}}};
    auto d = parse_diagnostics(answer, DEV);
    EXPECT_TRUE(d.debug_logging.enabled);
    // The newline is removed and nothing is put in its place, hence "ondetailed".
    EXPECT_EQ(d.debug_logging.user_notice, "IT turned ondetailed logs");
    ASSERT_TRUE(d.log_tail_request);
    // The 999999 lines asked for are cut to the limit, not refused.
    EXPECT_EQ(d.log_tail_request->max_lines, 2000);

    // Another device's path drops the tail request but keeps verbose logging.
    answer["diagnostics"]["log_tail_request"]["submit_path"] =
        "/api/v1/devices/other/log-tails/lt-1";
    d = parse_diagnostics(answer, DEV);
    EXPECT_TRUE(d.debug_logging.enabled);
    EXPECT_FALSE(d.log_tail_request);

    // An expiry that cannot be parsed turns verbose logging off, even though enabled is still
    // true.
    answer["diagnostics"]["debug_logging"]["expires_at"] = "tomorrow";
    EXPECT_FALSE(parse_diagnostics(answer, DEV).debug_logging.enabled);
    // Wrong types and missing documents give the switched-off result without an exception, even
    // when the whole answer is an array.
    for (const char* bad :
         {R"({"diagnostics":[]})", R"({"diagnostics":null})", R"([1])", R"({})"}) {
        auto off = parse_diagnostics(j(bad), DEV);
        EXPECT_FALSE(off.debug_logging.enabled);
        EXPECT_FALSE(off.log_tail_request);
    }
}

TEST(ProtocolDocuments, FlowWindowRefusedReadsAsOff) {
    // Wraps the document in the answer that carries it, since the parser takes the whole answer.
    auto window = [&](Json doc) {
        return parse_flow_collection(Json{{"flow_collection", doc}}, DEV);
    };
    Json good = {{"enabled", true},
                 {"window_id", "w-1"},
                 {"submit_path", "/api/v1/devices/" + DEV + "/flows/w-1"},
                 {"max_records_per_report", 500},
                 {"report_interval_seconds", 60}};
    auto f = window(good);
    EXPECT_TRUE(f.enabled);
    EXPECT_FALSE(f.expires_at);  // absent is allowed; the device lapses it at once
    EXPECT_EQ(f.max_records_per_report, 500);

    // Each pair overwrites one field of the good window, so a refusal can be put down to that
    // field alone. Zero records per report is refused outright, unlike the oversized line count
    // above, which is cut.
    std::vector<std::pair<const char*, Json>> refusals = {
        {"submit_path", "/api/v1/devices/other/flows/w-1"},
        {"submit_path", "https://evil.example/api/v1/devices/" + DEV + "/flows/w-1"},
        {"enabled", "true"},
        {"max_records_per_report", 0},
        {"expires_at", "soon"},
        {"window_id", "../w"},
    };
    for (const auto& [key, value] : refusals) {
        // A fresh copy each time, so that one bad value does not carry over to the next case.
        Json doc = good;
        doc[key] = value;
        EXPECT_FALSE(window(doc).enabled) << key << "=" << value.dump();
    }
    EXPECT_FALSE(parse_flow_collection(j(R"({"flow_collection":"on"})"), DEV).enabled);
}

TEST(ProtocolDocuments, PostureRequirementsAndAgentPolicy) {
    // The optional is dereferenced directly, so this line relies on the document being accepted.
    EXPECT_EQ((*parse_posture_requirements(
                  j(R"({"posture_requirements":{"signals":["disk_encrypted"]}})")))["signals"][0],
              "disk_encrypted");
    // The signals must be a list of strings; a missing document or a wrong type gives an empty
    // optional.
    for (const char* none :
         {R"({})", R"({"posture_requirements":{"signals":"x"}})",
          R"({"posture_requirements":{"signals":[1]}})", R"({"posture_requirements":[]})"})
        EXPECT_FALSE(parse_posture_requirements(j(none))) << none;

    // Absent and null both mean that there is no policy. A policy of the wrong type throws, as the
    // last line shows, instead of reading as none like the posture requirements above.
    EXPECT_FALSE(parse_agent_policy(j(R"({})")));
    EXPECT_FALSE(parse_agent_policy(j(R"({"agent_policy":null})")));
    EXPECT_TRUE(parse_agent_policy(j(R"({"agent_policy":{"kill_switch":"required"}})")));
    EXPECT_THROW(parse_agent_policy(j(R"({"agent_policy":"strict"})")), ProtocolError);
}

}  // namespace
}  // namespace quillmarsh::broker
