// The remote diagnostics decisions: verbose-logging overrides and log-tail
// answers, fed the blocks and readers the service would give them.
#include "support/remote_diagnostics.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "utils/errors.h"

using quillmarsh::AgentError;
using quillmarsh::Json;
using namespace quillmarsh::support;

namespace {

// The deadline the blocks below carry: 2027-01-15T08:00:00Z.
const char* DEADLINE_TEXT = "2027-01-15T08:00:00Z";
// The same instant as DEADLINE_TEXT, in Unix seconds. The two must change together: the tests pass
// the text in and expect this number back.
const double DEADLINE = 1'800'000'000.0;
// Ten minutes before the deadline, so a block carrying DEADLINE_TEXT has not yet expired when the
// decision is made.
const double NOW = DEADLINE - 600;

// The deadline is a Json rather than a string so that a case can also pass null, which is how a
// block says "enabled" without saying until when.
Json block(bool enabled, Json expires_at) {
    return Json{{"enabled", enabled},
                {"expires_at", expires_at},
                {"user_notice", "Support turned on detailed logs until 08:00"},
                {"reason", "ticket 42"},
                {"requested_by", "ops@example.com"}};
}

// An override as already stored: its deadline is a number, where a block carries text. The start
// time and restore level are values a new override or the block would not supply, so a refresh
// that rewrote them would show. The notice is a Json so that a test can pass something other than
// a string.
Json held(double expires_at, Json notice = "held notice") {
    return Json{{"expires_at", expires_at}, {"user_notice", notice},   {"reason", nullptr},
                {"requested_by", nullptr},  {"started_at", NOW - 500}, {"restore_level", "DEBUG"}};
}

}  // namespace

TEST(DebugLoggingDecision, Table) {
    struct Case {
        const char* what;
        Json block;
        Json held;
        const char* action;
    } cases[] = {
        {"asked, nothing held", block(true, DEADLINE_TEXT), nullptr, "enable"},
        {"asked again", block(true, DEADLINE_TEXT), held(NOW + 10), "refresh"},
        {"enabled without a deadline counts as off", block(true, nullptr), held(NOW + 10),
         "withdraw"},
        {"switched off", block(false, DEADLINE_TEXT), held(NOW + 10), "withdraw"},
        {"no document at all", nullptr, held(NOW + 10), "withdraw"},
        {"nothing asked, nothing held", block(false, nullptr), nullptr, "none"},
    };
    for (const auto& c : cases) {
        const Json decision = decide_debug_logging(c.block, c.held, NOW);
        EXPECT_EQ(decision["action"], c.action) << c.what;
        const std::string action = c.action;
        // Just "enable" and "refresh" carry an override object to store; "withdraw" and "none"
        // must not.
        EXPECT_EQ(decision["override"].is_object(), action == "enable" || action == "refresh")
            << c.what;
    }

    // A new override takes its deadline from the block, turned from text into seconds, and its
    // start from the time passed in.
    const Json enabled = decide_debug_logging(block(true, DEADLINE_TEXT), nullptr, NOW)["override"];
    EXPECT_DOUBLE_EQ(enabled["expires_at"].get<double>(), DEADLINE);
    EXPECT_DOUBLE_EQ(enabled["started_at"].get<double>(), NOW);
    EXPECT_EQ(enabled["requested_by"], "ops@example.com");

    // A refresh takes the new deadline and notice, and keeps what the first
    // override recorded.
    const Json refreshed =
        decide_debug_logging(block(true, DEADLINE_TEXT), held(NOW + 10), NOW)["override"];
    // The held deadline was NOW + 10, so getting DEADLINE back proves that the block's value
    // replaced it.
    EXPECT_DOUBLE_EQ(refreshed["expires_at"].get<double>(), DEADLINE);
    EXPECT_EQ(refreshed["user_notice"], "Support turned on detailed logs until 08:00");
    EXPECT_EQ(refreshed["restore_level"], "DEBUG");
    // Had the refresh restarted the clock, this would be NOW, as it is for a new override.
    EXPECT_DOUBLE_EQ(refreshed["started_at"].get<double>(), NOW - 500);
}

TEST(DebugLoggingDecision, LapseAndNotice) {
    EXPECT_FALSE(has_lapsed(nullptr, NOW));
    // Together with the next check this fixes the boundary: one second before the deadline still
    // holds, and the deadline itself has lapsed.
    EXPECT_FALSE(has_lapsed(held(NOW + 1), NOW));
    EXPECT_TRUE(has_lapsed(held(NOW), NOW));                   // at the deadline exactly
    EXPECT_TRUE(has_lapsed(Json{{"user_notice", "n"}}, NOW));  // no deadline counts as 0

    // A notice is shown while its override is in force, with the same boundary as has_lapsed. A
    // lapsed override, a blank notice, a non-string one and no override at all give null rather
    // than an empty text.
    EXPECT_EQ(user_notice(held(NOW + 1), NOW), "held notice");
    EXPECT_TRUE(user_notice(held(NOW), NOW).is_null());
    EXPECT_TRUE(user_notice(held(NOW + 1, "   "), NOW).is_null());
    EXPECT_TRUE(user_notice(held(NOW + 1, 7), NOW).is_null());
    EXPECT_TRUE(user_notice(nullptr, NOW).is_null());
}

TEST(TailAnswer, LinesErrorsAndBounds) {
    const Json request = {{"request_id", "r1"}, {"subsystem", "tunnel"}, {"max_lines", 200}};
    auto lines_of = [](int n) {
        Json lines = Json::array();
        for (int i = 0; i < n; ++i) lines.push_back("l" + std::to_string(i));
        return Json{{"lines", lines}};
    };
    // Truncation is judged by count alone: 200 lines for a max_lines of 200 counts as cut, and 199
    // does not.
    EXPECT_EQ(tail_answer(request, [&](const std::string&, int) { return lines_of(200); },
                          {})["truncated"],
              true);
    EXPECT_EQ(tail_answer(request, [&](const std::string&, int) { return lines_of(199); },
                          {})["truncated"],
              false);

    std::string asked;
    int asked_lines = 0;
    const Json mixed = tail_answer(
        request,
        [&](const std::string& subsystem, int n) {
            asked = subsystem;
            asked_lines = n;
            // Of these four entries the number and the null are dropped, and the listed secret is
            // replaced inside its line while the text around it stays.
            return Json{{"lines", Json::array({"token tok-12345678 here", 5, nullptr, "plain"})}};
        },
        {"tok-12345678"});
    EXPECT_EQ(asked, "tunnel");
    EXPECT_EQ(asked_lines, 200);
    EXPECT_EQ(mixed, Json({{"lines", {"token [redacted] here", "plain"}}, {"truncated", false}}));

    // An empty log is lines; an unreadable one is an error, never zero lines.
    EXPECT_EQ(tail_answer(request, [](const std::string&, int) { return Json::object(); }, {}),
              Json({{"lines", Json::array()}, {"truncated", false}}));

    struct Case {
        const char* what;
        // The throwing lambdas below spell out their return type because one that only throws
        // would deduce void, which this std::function cannot hold.
        std::function<Json(const std::string&, int)> reader;
        std::string error;
    } cases[] = {
        {"agent error: its sentence without control characters",
         [](const std::string&, int) -> Json {
             // The second argument is the sentence that reaches the answer; the first does not
             // appear in it. Control characters are removed, not turned into spaces, so the words
             // on either side run together.
             throw AgentError("log unreadable", "We couldn't\nread\tthat log file.");
         },
         "We couldn'treadthat log file."},
        {"agent error made only of control characters",
         [](const std::string&, int) -> Json { throw AgentError("x", "\n\t\r\x7f"); },
         GENERIC_TAIL_ERROR},
        {"agent error without a sentence",
         [](const std::string&, int) -> Json { throw AgentError("x"); }, GENERIC_TAIL_ERROR},
        {"anything else", [](const std::string&, int) -> Json { throw std::runtime_error("boom"); },
         GENERIC_TAIL_ERROR},
        {"long sentence is cut",
         [](const std::string&, int) -> Json { throw AgentError("x", std::string(500, 'e')); },
         std::string(200, 'e')},
    };
    // The whole object is compared, so an error answer must not carry "lines" or "truncated" as
    // well.
    for (const auto& c : cases)
        EXPECT_EQ(tail_answer(request, c.reader, {}), Json({{"error", c.error}})) << c.what;
}
