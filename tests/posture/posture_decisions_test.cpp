// The posture decision modules: the desktop session's report (hostile input),
// its merge with the machine's signals, the normaliser, the preview and the
// collector seam.
#include <gtest/gtest.h>

#include <string>

#include "platform/backends/posture.h"
#include "platform/platform_dispatch.h"
#include "posture/collectors.h"
#include "posture/evaluator.h"
#include "posture/signals.h"
#include "posture/user_context.h"
#include "utils/errors.h"

using quillmarsh::IpcValidationError;
using quillmarsh::Json;
namespace uc = quillmarsh::posture::user_context;
namespace sig = quillmarsh::posture::signals;
namespace ev = quillmarsh::posture::evaluator;
namespace pd = quillmarsh::platform_dispatch;

// Each row is either accepted, where the validator must hand back the "signals" member itself, or
// refused with an IpcValidationError whose whole text must match.
TEST(UserReport, ValidationTable) {
    struct Row {
        const char* what;
        Json payload;
        const char* error;  // null: accepted
    };
    // Used as a signal name. The message expected for it says "an unknown signal" instead of the
    // name, so the length of the error does not depend on what was sent.
    const std::string long_name(5000, 'x');
    // The order of checks matters in the last row: it names two signals, and disk_encrypted would
    // be refused on its own, yet the expected error is the one about the count. The validator
    // therefore has to count before it looks at names.
    const Row rows[] = {
        {"screen lock on", {{"signals", {{"screen_lock", true}}}}, nullptr},
        {"screen lock unknown", {{"signals", {{"screen_lock", nullptr}}}}, nullptr},
        {"nothing to say", {{"signals", Json::object()}}, nullptr},
        {"not a map", Json::array({1}), "a posture report must be a map"},
        {"text", "screen_lock", "a posture report must be a map"},
        {"no signals", Json::object(), "'signals' must be a map of signal names to values"},
        {"signals a list",
         {{"signals", Json::array({"screen_lock"})}},
         "'signals' must be a map of signal names to values"},
        {"extra member",
         {{"signals", Json::object()}, {"device_id", "x"}},
         "a posture report takes only 'signals', not 'device_id'"},
        {"machine signal claimed",
         {{"signals", {{"disk_encrypted", true}}}},
         "'disk_encrypted' cannot be reported from the desktop session"},
        {"unknown signal",
         {{"signals", {{"mdm", true}}}},
         "'mdm' cannot be reported from the desktop session"},
        {"huge name is not echoed",
         {{"signals", {{long_name, true}}}},
         "an unknown signal cannot be reported from the desktop session"},
        {"control characters are not echoed",
         {{"signals", {{"a\x1b[2Jb", true}}}},
         "an unknown signal cannot be reported from the desktop session"},
        {"text value",
         {{"signals", {{"screen_lock", "yes"}}}},
         "'screen_lock' must be true, false or null"},
        {"number value",
         {{"signals", {{"screen_lock", 1}}}},
         "'screen_lock' must be true, false or null"},
        {"nested value",
         {{"signals", {{"screen_lock", {{"on", true}}}}}},
         "'screen_lock' must be true, false or null"},
        {"too many",
         {{"signals", {{"screen_lock", true}, {"disk_encrypted", true}}}},
         "a posture report names more signals than can be reported"},
    };
    for (const auto& row : rows) {
        if (row.error == nullptr) {
            // The row is const, so reading "signals" cannot create it. An accepted row must carry
            // that member.
            EXPECT_EQ(uc::validate_report(row.payload), row.payload["signals"]) << row.what;
            continue;
        }
        try {
            uc::validate_report(row.payload);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and still fails the test through gtest.
            ADD_FAILURE() << row.what << ": accepted";
        } catch (const IpcValidationError& error) {
            EXPECT_STREQ(error.what(), row.error) << row.what;
        }
    }
}

TEST(UserReport, FreshnessWindow) {
    EXPECT_FALSE(uc::is_fresh(std::nullopt, 100.0));
    EXPECT_TRUE(uc::is_fresh(100.0, 100.0));
    // The window includes both ends: a report made at 100 is still fresh at exactly 100 plus the
    // limit, and half a second later it is not.
    EXPECT_TRUE(uc::is_fresh(100.0, 100.0 + uc::REPORT_FRESH_SECONDS));
    EXPECT_FALSE(uc::is_fresh(100.0, 100.0 + uc::REPORT_FRESH_SECONDS + 0.5));
    EXPECT_FALSE(uc::is_fresh(100.0, 99.0));  // a report from the future is not trusted
}

// Each row merges one report at the fixed time 10.0 and checks two things: the value that results
// and the source recorded for it.
TEST(UserReport, MergeFillsOnlyUndeterminedAllowlistedSignals) {
    const Json report = {{"screen_lock", true}};
    struct Row {
        const char* what;
        Json machine;
        Json report;
        std::optional<double> at;
        Json screen_lock;  // expected
        Json source;       // expected source of screen_lock, null when none
    };
    // A report time of 10.0 has age zero. The stale row is dated one second beyond the limit, so
    // its true must not come through. The third row shows that false is an answer and not a gap:
    // the machine's false beats the session's true.
    const Row rows[] = {
        {"absent on the machine", {{"disk_encrypted", true}}, report, 10.0, true, "user_session"},
        {"null on the machine", {{"screen_lock", nullptr}}, report, 10.0, true, "user_session"},
        {"the machine's false wins", {{"screen_lock", false}}, report, 10.0, false, "machine"},
        {"stale report", Json::object(), report, 10.0 - uc::REPORT_FRESH_SECONDS - 1, nullptr,
         nullptr},
        {"no report time", Json::object(), report, std::nullopt, nullptr, nullptr},
        {"report says null", Json::object(), {{"screen_lock", nullptr}}, 10.0, nullptr, nullptr},
        {"machine answer not a map", Json("junk"), report, 10.0, true, "user_session"},
    };
    for (const auto& row : rows) {
        const Json out = uc::merge_user_signals(row.machine, row.report, row.at, 10.0);
        // The null default makes an absent signal and one present as null look the same here; both
        // count as undetermined.
        EXPECT_EQ(out.value("screen_lock", Json()), row.screen_lock) << row.what;
        // value() throws on anything but a map, and a const Json gains no members when read. So
        // the merge has to return raw with a signal_sources map for each row, even when the
        // machine's answer was the text "junk".
        EXPECT_EQ(out["raw"]["signal_sources"].value("screen_lock", Json()), row.source)
            << row.what;
    }
    // A report can never smuggle in a machine signal, even one the machine left out.
    const Json out = uc::merge_user_signals(Json{{"raw", {{"collector", "linux"}}}},
                                            Json{{"disk_encrypted", true}}, 10.0, 10.0);
    EXPECT_FALSE(out.contains("disk_encrypted"));
    // What the machine had already put in raw must survive the merge beside the added sources.
    EXPECT_EQ(out["raw"]["collector"], "linux");
}

// The input mixes good values, a wrong type, an unknown name and untrimmed text, and the whole
// output is compared, so an extra or missing member fails too.
TEST(Signals, NormaliseKeepsThreeStatesAndProvenance) {
    const Json in = {{"disk_encrypted", true},
                     {"screen_lock", "yes"},  // wrong type: undetermined, not true
                     {"av_present", false},
                     {"os_version", "  12\n"},
                     {"bogus", true},
                     {"raw",
                      {{"collector", "linux"},
                       {"signal_sources",
                        {{"disk_encrypted", "machine"},
                         {"screen_lock", "user_session"},
                         {"av_present", "machine"},
                         {"bogus", "machine"}}}}}};
    const Json out = sig::normalize(in);
    // The input never mentions av_healthy. It comes out false because av_present is false, and it
    // takes over that signal's source, "machine". The text "yes" leaves screen_lock null, so its
    // source is dropped with it, and bogus disappears from both maps. Signals nobody answered,
    // such as firewall_enabled, appear as null.
    EXPECT_EQ(out.dump(), Json({{"disk_encrypted", true},
                                {"firewall_enabled", nullptr},
                                {"screen_lock", nullptr},
                                {"av_present", false},
                                {"av_healthy", false},
                                {"os_patch_ok", nullptr},
                                {"os_version", "12"},
                                {"raw",
                                 {{"collector", "linux"},
                                  {"signal_sources",
                                   {{"disk_encrypted", "machine"},
                                    {"av_present", "machine"},
                                    {"av_healthy", "machine"}}}}}})
                              .dump());
    // Callers can read raw as a map even when the input was null.
    EXPECT_TRUE(sig::normalize(Json(nullptr))["raw"].is_object());
    // An overlong version becomes null; it is not cut to fit.
    EXPECT_TRUE(sig::normalize(Json{{"os_version", std::string(65, '9')}})["os_version"].is_null());
    // A number is not turned into text: 12 gives null, while the string above gave "12".
    EXPECT_TRUE(sig::normalize(Json{{"os_version", 12}})["os_version"].is_null());
}

namespace {

// Returns the first row with this id, or null if there is none. The pointer refers into the
// caller's array, so that array must outlive it; do not pass a temporary.
const Json* check(const Json& checks, const std::string& id) {
    for (const auto& c : checks)
        if (c["id"] == id) return &c;
    return nullptr;
}

}  // namespace

TEST(Evaluator, PreviewGradesLikeTheBrokerAndKeepsUnknownApart) {
    // After this, disk_encrypted is true, screen_lock is false and firewall_enabled is null, which
    // gives the rows below one signal of each state.
    const Json signals = sig::normalize(Json{{"disk_encrypted", true},
                                             {"screen_lock", false},
                                             {"av_present", true},
                                             {"os_version", "12"}});
    struct Row {
        const char* what;
        Json requirements;
        Json grade;
        std::vector<std::string> failing;
    };
    // Without a usable requirements map there is no grade, and the false screen_lock is listed as
    // failing. With one, only required signals count: requiring disk_encrypted alone gives "pass"
    // and an empty failing list although screen_lock is false. A false outranks an unknown, so
    // firewall_enabled with screen_lock is "fail", not "warn". An empty list is still a
    // requirements map, so it grades "pass" where a missing one grades null.
    const Row rows[] = {
        {"no requirements: every false check fails", nullptr, nullptr, {"screen_lock"}},
        {"requirements not a map", Json("junk"), nullptr, {"screen_lock"}},
        {"all required pass", {{"signals", {"disk_encrypted"}}}, "pass", {}},
        {"required unknown warns",
         {{"signals", {"disk_encrypted", "firewall_enabled"}}},
         "warn",
         {}},
        {"required false fails",
         {{"signals", {"firewall_enabled", "screen_lock"}}},
         "fail",
         {"screen_lock"}},
        {"text signal is not a pass", {{"signals", {"os_version"}}}, "warn", {}},
        {"empty list", {{"signals", Json::array()}}, "pass", {}},
    };
    for (const auto& row : rows) {
        const Json preview = ev::preview(signals, row.requirements);
        EXPECT_EQ(preview["grade"], row.grade) << row.what;
        std::vector<std::string> failing;
        for (const auto& c : ev::failing_checks(preview)) failing.push_back(c["id"]);
        EXPECT_EQ(failing, row.failing) << row.what;
        // The checklist must show the same rows the preview was graded with.
        EXPECT_EQ(ev::checklist(preview), preview["checks"]) << row.what;
    }

    // One requirement is met and the other has no signal at all, so the grade at the end is
    // "warn": a missing signal counts as unknown, not as false.
    const Json preview =
        ev::preview(signals, Json{{"signals", {"disk_encrypted", "mdm_enrolled"}}});
    const Json& checks = preview["checks"];
    // ASSERT ends the test here if the row is missing, before the lines below dereference the
    // pointer.
    ASSERT_NE(check(checks, "disk_encryption"), nullptr);
    EXPECT_EQ((*check(checks, "disk_encryption"))["status"], "pass");
    // Requirements name signals while rows have their own ids: requiring disk_encrypted has to
    // mark the row disk_encryption.
    EXPECT_EQ((*check(checks, "disk_encryption"))["required"], true);
    EXPECT_EQ((*check(checks, "disk_encryption"))["pane"], "privacy_security");
    // Half an antivirus answer is unknown, never a pass.
    EXPECT_EQ((*check(checks, "antivirus"))["status"], "unknown");
    EXPECT_EQ((*check(checks, "antivirus"))["ok"], nullptr);
    EXPECT_EQ((*check(checks, "firewall"))["status"], "unknown");
    // A requirement no standard check reads gets its own row, with no pane.
    ASSERT_NE(check(checks, "mdm_enrolled"), nullptr);
    EXPECT_EQ((*check(checks, "mdm_enrolled"))["status"], "unknown");
    EXPECT_EQ((*check(checks, "mdm_enrolled"))["pane"], nullptr);
    EXPECT_EQ(preview["grade"], "warn");

    // Input of the wrong shape gives an empty list and no exception, so callers can loop over the
    // result unchecked.
    EXPECT_EQ(ev::checklist(nullptr), Json::array());
    EXPECT_EQ(ev::failing_checks(Json{{"checks", "junk"}}), Json::array());
}

namespace {

// Gives the same stored answer on each call. collect() is noexcept, so an exception leaving it
// would end the process; the failing case below throws from the factory instead.
class FakeCollector : public pd::PostureBackend {
  public:
    explicit FakeCollector(Json answer) : answer_(std::move(answer)) {}
    Json collect() noexcept override { return answer_; }

  private:
    Json answer_;
};

}  // namespace

// Each case sits in its own block, so its override object is destroyed before the next one is
// built.
TEST(Collectors, ThePlatformCollectorOrAnHonestNothing) {
    {
        pd::ScopedBackendOverride fake(
            pd::BackendKind::Posture,
            std::make_shared<FakeCollector>(Json{{"disk_encrypted", true}}));
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ(quillmarsh::posture::collectors::collect(), (Json{{"disk_encrypted", true}}));
    }
    {
        pd::ScopedBackendOverride none(pd::BackendKind::Posture, std::shared_ptr<pd::Backend>());
        const Json out = quillmarsh::posture::collectors::collect();
        // Only raw is present, so having no collector does not turn into a claim about a signal.
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(out["raw"]["collector"], nullptr);
    }
    {
        pd::ScopedBackendOverride broken(pd::BackendKind::Posture,
                                         pd::BackendFactory([]() -> std::shared_ptr<pd::Backend> {
                                             // The return type is spelled out above because a body
                                             // that only throws would be deduced as void. The
                                             // exception text must not become the reason, which is
                                             // a fixed sentence.
                                             throw std::runtime_error("broken build");
                                         }));
        EXPECT_EQ(quillmarsh::posture::collectors::collect()["raw"]["reason"],
                  "posture collection failed");
    }
    {
        pd::ScopedBackendOverride odd(pd::BackendKind::Posture,
                                      std::make_shared<FakeCollector>(Json::array()));
        // An answer that is not a map is reported in the same way as having no collector.
        EXPECT_EQ(quillmarsh::posture::collectors::collect()["raw"]["collector"], nullptr);
    }
}
