/*
 * Checks how one reply, or one failure to get a reply, is turned into a verdict on the network,
 * without any network traffic. The first test feeds status, body, location and expected body to
 * classify() and compares the state and the link it offers. The second feeds failure kinds to
 * classify_failure(), whose verdicts are blocked and carry no link. Both are called with plain
 * values and share no state, so the rows can stand in any order.
 */
#include "netcontext/captive_detect.h"

#include <gtest/gtest.h>

#include <set>

#include "netcontext/transport_failure.h"

namespace cd = quillmarsh::netcontext::captive_detect;
namespace nc = quillmarsh::netcontext;
using quillmarsh::Json;

TEST(CaptiveDetect, RepliesTable) {
    struct Row {
        const char* name;
        int status;
        std::string body;
        std::optional<std::string> location;
        // Empty means that a 204 is the answer asked for; otherwise a 200 whose body equals this
        // text is.
        std::string expect;
        const char* state;
        Json portal_url;
    };
    // Mixed case and both kinds of quotes, as real pages have them. The tag must be found
    // regardless of case, while the URL keeps its capital L.
    const std::string login =
        "<html><head><META HTTP-EQUIV='Refresh' CONTENT=\"0; URL=http://portal.lan/Login?x=1\">"
        "</head><body>Sign in</body></html>";
    // A link is offered only if it is absolute http or https without line breaks or raw high
    // bytes; otherwise the state stays captive and the link is null. With a redirect it comes from
    // the location, with 200 and 511 from the page's meta refresh. The 502 has a usable location,
    // which is ignored because blocked verdicts offer no link. With "success" expected, "
    // success\n" matches after trimming, and a 204 no longer counts as open.
    const Row rows[] = {
        {"the expected 204", 204, "", std::nullopt, "", cd::OPEN, nullptr},
        {"200 with an empty body is not the 204 asked for", 200, "", std::nullopt, "", cd::CAPTIVE,
         nullptr},
        {"302 with a location", 302, "", "http://portal.lan/login", "", cd::CAPTIVE,
         "http://portal.lan/login"},
        {"307 https location", 307, "", "https://portal.lan/", "", cd::CAPTIVE,
         "https://portal.lan/"},
        {"redirect without a location", 302, "", std::nullopt, "", cd::CAPTIVE, nullptr},
        {"relative location cannot be shown as a link", 302, "", "/login", "", cd::CAPTIVE,
         nullptr},
        {"script location is never passed on", 302, "", "javascript:alert(1)", "", cd::CAPTIVE,
         nullptr},
        {"location with a raw high byte", 302, "", "http://portal.lan/\xb4", "", cd::CAPTIVE,
         nullptr},
        {"location with a line break", 302, "", "http://portal.lan/\r\nx", "", cd::CAPTIVE,
         nullptr},
        {"200 login page with a meta refresh", 200, login, std::nullopt, "", cd::CAPTIVE,
         "http://portal.lan/Login?x=1"},
        {"200 login page, nothing to follow", 200, "<form>room number</form>", std::nullopt, "",
         cd::CAPTIVE, nullptr},
        {"511 network authentication required", 511, login, std::nullopt, "", cd::CAPTIVE,
         "http://portal.lan/Login?x=1"},
        {"403 from a filter", 403, "denied", std::nullopt, "", cd::BLOCKED, nullptr},
        {"502 from a proxy", 502, "", "http://portal.lan/", "", cd::BLOCKED, nullptr},
        {"expected body, white space aside", 200, "  success\n", std::nullopt, "success", cd::OPEN,
         nullptr},
        {"expected body mode, other body", 200, "<html>login</html>", std::nullopt, "success",
         cd::CAPTIVE, nullptr},
        {"expected body mode, a 204 is not the answer", 204, "", std::nullopt, "success",
         cd::CAPTIVE, nullptr},
        {"expected body mode, redirect", 302, "", "http://portal.lan/", "success", cd::CAPTIVE,
         "http://portal.lan/"},
    };
    for (const Row& row : rows) {
        const Json v = cd::classify(row.status, row.body, row.location, row.expect);
        EXPECT_EQ(v["state"], row.state) << row.name;
        EXPECT_EQ(v["portal_url"], row.portal_url) << row.name;
        EXPECT_FALSE(v["reason"].get<std::string>().empty()) << row.name;
        // Exactly state, portal_url and reason; the checked field is added by the probe, not by
        // the classifier.
        EXPECT_EQ(v.size(), 3u) << row.name;
    }
}

TEST(CaptiveDetect, FailuresAreBlockedAndSayWhy) {
    std::set<std::string> reasons;
    // The last kind is not a known one. It must still give a blocked verdict, with a reason that
    // differs from the other four.
    for (const char* kind : {nc::FAILURE_TIMEOUT, nc::FAILURE_REFUSED, nc::FAILURE_UNREACHABLE,
                             nc::FAILURE_NAME_NOT_RESOLVED, "something new"}) {
        const Json v = cd::classify_failure(kind);
        EXPECT_EQ(v["state"], cd::BLOCKED) << kind;
        EXPECT_TRUE(v["portal_url"].is_null()) << kind;
        reasons.insert(v["reason"].get<std::string>());
    }
    // A network that drops everything reads differently from one that refuses.
    EXPECT_EQ(reasons.size(), 5u);
}
