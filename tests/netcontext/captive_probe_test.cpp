// The captive probe against the portal imitation over loopback.
#include "netcontext/captive_probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <memory>

#include "netcontext/captive_detect.h"
#include "netcontext/transport_failure.h"
#include "netcontext_support.h"
#include "support/test_support.h"

namespace cp = quillmarsh::netcontext::captive_probe;
namespace cd = quillmarsh::netcontext::captive_detect;
using quillmarsh::Json;
using quillmarsh::testing::LabProcess;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;

namespace {

// Each test starts its own portal process and hands its URL to the probe, then reads the request
// log to see what was really sent.
class CaptiveLab : public ::testing::Test {
  protected:
    // A value set outside would replace the URLs the tests pass in, so the variable is removed for
    // the length of each test.
    ScopedEnv override_unset{cp::PROBE_URL_ENV, std::nullopt};
    TempDir dir;

    std::unique_ptr<LabProcess> portal(std::vector<std::string> args) {
        // All portals of one test log to the same file, so requests() shows every request made so
        // far.
        args.insert(args.end(), {"--requests", (dir / "requests").string()});
        return std::make_unique<LabProcess>(CAPTIVE_PORTAL, args);
    }
    static std::string url(const LabProcess& p, const char* path = "/generate_204") {
        return fmt::format("http://127.0.0.1:{}{}", p.port(), path);
    }
    std::string requests() { return read_text(dir / "requests"); }
};

}  // namespace

TEST_F(CaptiveLab, OpenNetworkAndABareRequest) {
    auto net = portal({"--mode", "open"});
    EXPECT_EQ(cp::probe(url(*net)),
              (Json{{"state", cd::OPEN},
                    {"portal_url", nullptr},
                    {"reason", "This network lets traffic through; no sign-in page is in the way."},
                    {"checked", true}}));
    // No identity of any kind: not even a User-Agent.
    EXPECT_EQ(requests(), "GET /generate_204 Accept Host\n");
}

TEST_F(CaptiveLab, RedirectIsReportedNotFollowed) {
    auto net = portal({"--mode", "redirect"});
    const Json result = cp::probe(url(*net));
    EXPECT_EQ(result["state"], cd::CAPTIVE);
    // The portal's location points back to its own port under another path. Had the probe followed
    // it, the log would hold a second line.
    EXPECT_EQ(result["portal_url"], url(*net, "/portal/login"));
    EXPECT_EQ(result["checked"], true);
    EXPECT_EQ(requests(), "GET /generate_204 Accept Host\n");  // the login page was never fetched
}

TEST_F(CaptiveLab, LoginPageServedInPlace) {
    auto net = portal({"--mode", "login", "--size", "5000"});
    const Json result = cp::probe(url(*net));
    EXPECT_EQ(result["state"], cd::CAPTIVE);
    // The page's own meta refresh is relative, so there is no link to offer.
    EXPECT_TRUE(result["portal_url"].is_null());

    // Calls the transport itself, because the verdict does not show how much of the page was kept.
    const cp::GetReply reply = cp::_http_get(url(*net), 3.0);
    EXPECT_EQ(reply.status, 200);
    // The limit counts characters and size() counts bytes; the two agree here as long as the page
    // is plain ASCII.
    EXPECT_EQ(reply.text.size(), cp::MAX_BODY_CHARS);
    EXPECT_EQ(reply.text.substr(0, 15), "<!DOCTYPE html>");
    EXPECT_FALSE(reply.location);
}

TEST_F(CaptiveLab, ExpectedBodyMode) {
    auto net = portal({"--mode", "body", "--body", "Microsoft Connect Test"});
    EXPECT_EQ(cp::probe(url(*net), "Microsoft Connect Test")["state"], cd::OPEN);
    EXPECT_EQ(cp::probe(url(*net), "something else")["state"], cd::CAPTIVE);
    // The same portal as above, but without an expected body the probe wants a 204, so the right
    // text no longer helps.
    EXPECT_EQ(cp::probe(url(*net))["state"], cd::CAPTIVE);  // expected a 204
}

TEST_F(CaptiveLab, SilentAndHangingNetworksTimeOut) {
    // Taken from the classifier, so the wording can change without touching this test; what
    // matters is that both modes end in the timeout reason.
    const std::string expected =
        cd::classify_failure(quillmarsh::netcontext::FAILURE_TIMEOUT)["reason"].get<std::string>();
    for (const char* mode : {"silent", "hang"}) {
        auto net = portal({"--mode", mode});
        const Json result = cp::probe(url(*net), "", 0.3);
        EXPECT_EQ(result, (Json{{"state", cd::BLOCKED},
                                {"portal_url", nullptr},
                                {"reason", expected},
                                {"checked", true}}))
            << mode;
        // probe() turns the exception into a verdict, so the kind is visible only on a direct
        // call. Without an exception, ADD_FAILURE reports the mode.
        try {
            cp::_http_get(url(*net), 0.3);
            ADD_FAILURE() << mode << ": no failure";
        } catch (const quillmarsh::netcontext::TransportError& error) {
            EXPECT_EQ(error.kind(), quillmarsh::netcontext::FAILURE_TIMEOUT) << mode;
        }
    }
}

TEST_F(CaptiveLab, RefusedConnectionIsBlocked) {
    std::string closed;
    {
        auto net = portal({"--mode", "open"});
        closed = url(*net);
    }  // the port is free again, and nothing listens there
    const Json result = cp::probe(closed, "", 1.0);
    EXPECT_EQ(result["state"], cd::BLOCKED);
    // Compared with the refused reason, so waiting out the one second and reporting a timeout
    // would not pass.
    EXPECT_EQ(result["reason"], cd::classify_failure("refused")["reason"]);
    EXPECT_EQ(result["checked"], true);
}

TEST_F(CaptiveLab, EnvironmentOverridesAndEmptyUrls) {
    auto net = portal({"--mode", "redirect"});
    const std::string not_checked_reason = "no captive-portal probe is configured";
    // Null state and checked false set "not asked" apart from the verdicts on a network that was
    // asked.
    const Json off = {{"state", nullptr},
                      {"portal_url", nullptr},
                      {"reason", not_checked_reason},
                      {"checked", false}};
    EXPECT_EQ(cp::probe(std::string()), off);
    EXPECT_EQ(cp::probe(std::nullopt), off);
    {
        // The configured URL points nowhere; the variable's URL is the one asked.
        ScopedEnv env(cp::PROBE_URL_ENV, url(*net, "/from-env"));
        EXPECT_EQ(cp::probe("http://127.0.0.1:9/generate_204", "", 1.0)["state"], cd::CAPTIVE);
        EXPECT_EQ(requests(), "GET /from-env Accept Host\n");
        // An injected transport is not redirected by the variable.
        std::string asked;
        // The variable is still set in this scope. With a transport passed in, the URL from the
        // argument has to reach it unchanged.
        cp::probe("http://configured/", "", 1.0, [&asked](const std::string& u, double) {
            asked = u;
            return cp::GetReply{204, "", std::nullopt};
        });
        EXPECT_EQ(asked, "http://configured/");
    }
    {
        // Set but empty is not the same as unset: it turns the probe off even though a URL is
        // passed in.
        ScopedEnv env(cp::PROBE_URL_ENV, "");
        EXPECT_EQ(cp::probe(url(*net)), off);
    }
    // Still the one line from before, so none of the calls that came back as not checked reached
    // the portal.
    EXPECT_EQ(requests(), "GET /from-env Accept Host\n");
}

// decode_body gives UTF-8 whatever the input was, and bytes that cannot be decoded become U+FFFD,
// written ef bf bd. It must not fail, since the page and its declared charset come from whatever
// network the device is on.
TEST(CaptiveDecode, CharacterSetsAndTheCut) {
    struct Row {
        const char* name;
        std::string bytes;
        const char* content_type;
        std::size_t max_chars;
        std::string text;
    };
    // Byte e9 is U+00E9 in Latin-1, so it comes out as c3 a9; 93 and 94 are curly quotes in
    // Windows-1252. A cut at 2 keeps two characters, which are four bytes here. In "a\xff\xc3" the
    // ff is never valid and the c3 lacks its second byte, so each gives one replacement. The
    // overlong c0 af gives two. The surrogate row is cut at 1, so it shows only the first
    // replacement.
    const Row rows[] = {
        {"UTF-8 by default", "caf\xc3\xa9", "text/html", 10, "caf\xc3\xa9"},
        {"cut counts characters, not bytes", "\xc3\xa9\xc3\xa9\xc3\xa9", "", 2, "\xc3\xa9\xc3\xa9"},
        {"Latin-1", "caf\xe9", "text/html; charset=ISO-8859-1", 10, "caf\xc3\xa9"},
        {"quoted charset", "caf\xe9", "text/html; charset=\"latin1\"", 10, "caf\xc3\xa9"},
        {"Windows-1252 quotes", "\x93hi\x94", "text/plain;charset=windows-1252", 10,
         "\xe2\x80\x9chi\xe2\x80\x9d"},
        {"invalid UTF-8 replaced", "a\xff\xc3", "text/html; charset=utf-8", 10,
         "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong form replaced", "\xc0\xaf", "", 10, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate replaced", "\xed\xa0\x80", "", 1, "\xef\xbf\xbd"},
        {"ASCII high byte replaced", "a\x80", "text/plain; charset=us-ascii", 10, "a\xef\xbf\xbd"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(cp::decode_body(row.bytes, row.content_type, row.max_chars), row.text)
            << row.name;
}
