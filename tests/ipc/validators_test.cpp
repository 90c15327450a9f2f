// Field validators and what each method reads from its payload.
#include <gtest/gtest.h>

#include "ipc/method_args.h"
#include "ipc/validators.h"
#include "utils/constants.h"

namespace ipc = quillmarsh::ipc;
namespace v = quillmarsh::ipc::validators;
namespace args = quillmarsh::ipc::args;
using quillmarsh::IpcValidationError;
using quillmarsh::Json;

namespace {

// Turns the outcome of a call into text that can be compared: the message of an
// IpcValidationError, or "(accepted)" when the call returns. Other exception types are not caught,
// so they leave the test body. A check written as EXPECT_NE against "(accepted)" therefore proves
// that a validation error was thrown, but not what it said.
template <class Call>
std::string refusal(Call call) {
    try {
        call();
    } catch (const IpcValidationError& error) {
        return error.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(Validators, MethodNames) {
    // The accepted names cover an underscore inside the name, a single letter, and a digit after a
    // letter.
    for (const char* name : {"get_status", "sign_in_status", "a", "x2"})
        EXPECT_EQ(v::validate_method(Json(name)), name);
    // The type is checked before the spelling, so a value that is not a text gets a different
    // message from a badly formed name.
    for (const Json& bad : {Json(nullptr), Json(3), Json::array(), Json::object()})
        EXPECT_EQ(refusal([&] { v::validate_method(bad); }), "method must be a text");
    // Each entry breaks the name rule in its own way: no characters, capitals, a leading
    // underscore, a hyphen, a space, path characters. The entry is streamed because all of them
    // share one assertion.
    for (const char* bad : {"", "Get_Status", "_x", "get-status", "get status", "../x"})
        EXPECT_EQ(refusal([&] { v::validate_method(Json(bad)); }), "invalid method name") << bad;
    // The letter itself is allowed, so the length of 65 is the one thing left to refuse.
    EXPECT_EQ(refusal([] { v::validate_method(Json(std::string(65, 'a'))); }),
              "invalid method name");
}

TEST(Validators, BooleansAcceptOnlyBooleans) {
    EXPECT_TRUE(v::validate_bool(Json(true), "enabled"));
    EXPECT_FALSE(v::validate_bool(Json(false), "enabled"));
    // No conversion takes place: 1, 0 and "true" are refused although they could be read as
    // booleans. The members that get_posture reads follow a looser rule.
    for (const Json& bad : {Json(nullptr), Json(1), Json(0), Json("true"), Json::array()})
        EXPECT_EQ(refusal([&] { v::validate_bool(bad, "enabled"); }),
                  "enabled must be true or false")
            << bad.dump();
}

TEST(Validators, ChoicesCountsAndTexts) {
    namespace c = quillmarsh::constants;
    // An accepted choice is returned unchanged. The refusal below lists the choices in the order
    // the constant holds them.
    EXPECT_EQ(v::validate_choice(Json("beta"), "update_channel", c::UPDATE_CHANNELS), "beta");
    EXPECT_EQ(
        refusal([] { v::validate_choice(Json("nightly"), "update_channel", c::UPDATE_CHANNELS); }),
        "update_channel must be one of stable, beta");
    // A map can be passed in place of a list, and then its keys are the choices.
    EXPECT_EQ(v::validate_choice(Json("firewall_enabled"), "signal", c::SIGNAL_TO_PANE()),
              "firewall_enabled");
    // The map's values are not choices.
    EXPECT_NE(
        refusal([] { v::validate_choice(Json("lock_screen"), "signal", c::SIGNAL_TO_PANE()); }),
        "(accepted)");

    // The last two arguments are the default and the cap. Null takes the default of 200, while a
    // count above 2000 is lowered to 2000 instead of being refused.
    EXPECT_EQ(v::validate_count(Json(nullptr), "lines", 200, 2000), 200);
    EXPECT_EQ(v::validate_count(Json(5), "lines", 200, 2000), 5);
    // A floating-point number passes when it is whole: 5.0 gives 5, while 2.5 in the loop below is
    // refused.
    EXPECT_EQ(v::validate_count(Json(5.0), "lines", 200, 2000), 5);
    EXPECT_EQ(v::validate_count(Json(999999), "lines", 200, 2000), 2000);
    // This is 2^64 - 1, the largest unsigned 64-bit number. Read as a signed number it would
    // become -1 and be refused as negative, so the size has to be compared before any signed
    // conversion.
    EXPECT_EQ(v::validate_count(Json(18446744073709551615ull), "lines", 200, 2000), 2000);
    // A boolean is not taken as 1, a text is not parsed, and a negative count is refused, not
    // raised to the nearest allowed value.
    for (const Json& bad : {Json(true), Json(2.5), Json("10"), Json(-1)})
        EXPECT_NE(refusal([&] { v::validate_count(bad, "lines", 200, 2000); }), "(accepted)")
            << bad.dump();

    EXPECT_EQ(v::validate_text(Json("evt-1"), "event_id", 100), "evt-1");
    EXPECT_EQ(refusal([] { v::validate_text(Json(nullptr), "event_id", 100); }),
              "event_id must be a text");
    // A text made of blanks counts as empty, so one space gives this message.
    EXPECT_EQ(refusal([] { v::validate_text(Json(" "), "event_id", 100); }),
              "event_id must not be empty");
    // The limit is inclusive: 101 characters are refused here, and exactly 100 are accepted below.
    EXPECT_EQ(refusal([] { v::validate_text(Json(std::string(101, 'a')), "event_id", 100); }),
              "event_id is longer than 100 characters");
    // 100 two-byte characters are 100 characters, not 200.
    std::string wide;
    // The two bytes are one character in UTF-8, so the loop builds a text of 200 bytes.
    for (int i = 0; i < 100; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(v::validate_text(Json(wide), "event_id", 100), wide);
    // The last entry is U+0085, a control character that UTF-8 writes as two bytes, both above
    // 0x7F. A check for bytes below 0x20 alone would let it and DEL (0x7F) through.
    for (const char* bad : {"a\nb", "a\tb", "a\x7F", "a\xC2\x85"})
        EXPECT_EQ(refusal([&] { v::validate_text(Json(bad), "reason", 100); }),
                  "reason must not contain control characters");
}

TEST(Validators, LogLinesAreBoundedAndDefanged) {
    Json lines = Json::array();
    for (int i = 0; i < 505; ++i) lines.push_back("line " + std::to_string(i));
    const auto kept = v::validate_log_lines(lines, 500, 1000);
    ASSERT_EQ(kept.size(), 500u);
    EXPECT_EQ(kept.front(), "line 5");  // the newest are kept
    // The third entry starts with U+009B, the single-character form of the escape sequence opener
    // that terminals act on. Its literal is split in two because a hex escape takes every hex
    // digit that follows, so "31" would otherwise become part of it.
    const auto cleaned =
        v::validate_log_lines(Json::array({"a\nforged WARNING line", std::string(1200, 'x'),
                                           "\xC2\x9B"
                                           "31m"}),
                              500, 1000);
    // The three bytes are U+FFFD, the replacement character. The newline is replaced, neither
    // removed nor refused, so one entry stays one line in a log. The literal is split because the
    // "f" of "forged" is a hex digit too.
    EXPECT_EQ(cleaned[0],
              "a\xEF\xBF\xBD"
              "forged WARNING line");
    // An overlong line is cut to 1000 bytes, whereas validate_text refuses an overlong text.
    EXPECT_EQ(cleaned[1].size(), 1000u);
    EXPECT_EQ(cleaned[2],
              "\xEF\xBF\xBD"
              "31m");
    // One element that is not a text refuses the whole list, with the same message as a value that
    // is no list at all.
    for (const Json& bad : {Json(nullptr), Json("one line"), Json::array({1})})
        EXPECT_EQ(refusal([&] { v::validate_log_lines(bad, 500, 1000); }),
                  "log_lines must be a list of texts");
}

TEST(Validators, CredentialsAndVersionsRefuseEmptyAndNeverEchoTheValue) {
    // Blanks around the key are trimmed from the returned value, so callers use the result and not
    // the raw input.
    EXPECT_EQ(v::validate_provisioning_key(Json("  pk_live_123  ")), "pk_live_123");
    EXPECT_EQ(v::validate_enrollment_code(Json("ABCD-1234")), "ABCD-1234");
    EXPECT_EQ(v::validate_principal(Json("ana@example.com")), "ana@example.com");
    EXPECT_EQ(v::validate_version(Json("1.2.3-rc.1")), "1.2.3-rc.1");
    const std::string secret = "pk secret value";
    const std::string message = refusal([&] { v::validate_provisioning_key(Json(secret)); });
    // Searches the message for a word taken from the key, so a message that quoted its input would
    // fail here.
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(refusal([] { v::validate_provisioning_key(Json("")); }),
              "provisioning_key must not be empty");
    // Trimming comes before the emptiness check, so two blanks are reported as empty.
    EXPECT_EQ(refusal([] { v::validate_enrollment_code(Json("  ")); }),
              "enrollment_code must not be empty");
    EXPECT_EQ(refusal([] { v::validate_principal(Json("")); }), "user_principal must not be empty");
    // Covers a parent path, a semicolon followed by more text, and a leading hyphen. The wording
    // of the refusal is left open.
    for (const char* bad : {"", "../1.0", "1.0;rm", "-1"})
        EXPECT_NE(refusal([&] { v::validate_version(Json(bad)); }), "(accepted)") << bad;
}

TEST(MethodArgs, EnrollNeedsExactlyOneIdentity) {
    // A valid key, so that the payloads using it can fail on the identity members alone.
    const Json key = "pk_1";
    EXPECT_EQ(
        refusal([&] {
            args::enroll(
                {{"provisioning_key", key}, {"enrollment_code", "C"}, {"user_principal", "a@b"}});
        }),
        args::ENROLL_NEEDS_ONE);
    EXPECT_EQ(refusal([&] { args::enroll({{"provisioning_key", key}}); }), args::ENROLL_NEEDS_ONE);
    EXPECT_EQ(refusal([&] {
                  // A null member counts as not given, so two nulls are the same as leaving both
                  // out.
                  args::enroll({{"provisioning_key", key},
                                {"enrollment_code", nullptr},
                                {"user_principal", nullptr}});
              }),
              args::ENROLL_NEEDS_ONE);
    // An empty code with a principal is two members given.
    EXPECT_EQ(
        refusal([&] {
            args::enroll(
                {{"provisioning_key", key}, {"enrollment_code", ""}, {"user_principal", "a@b"}});
        }),
        args::ENROLL_NEEDS_ONE);
    // An empty code alone is refused by its validator, never principal mode.
    EXPECT_EQ(refusal([&] {
                  args::enroll({{"provisioning_key", key}, {"enrollment_code", ""}});
              }),
              "enrollment_code must not be empty");
    // A bad key is reported before the identity rule.
    EXPECT_EQ(refusal([] {
                  // This payload breaks two rules at once, a missing key and two identities, so
                  // the message shows which is checked first. The missing key is reported like a
                  // value of the wrong type.
                  args::enroll({{"enrollment_code", "C"}, {"user_principal", "a@b"}});
              }),
              "provisioning_key must be a text");

    // The null principal does not get in the way of the code, and it comes back as an optional
    // without a value.
    const auto by_code = args::enroll(
        {{"provisioning_key", key}, {"enrollment_code", "C-1"}, {"user_principal", nullptr}});
    EXPECT_EQ(by_code.enrollment_code, "C-1");
    EXPECT_FALSE(by_code.user_principal);
    const auto by_principal = args::enroll({{"provisioning_key", key}, {"user_principal", "a@b"}});
    EXPECT_EQ(by_principal.user_principal, "a@b");
    EXPECT_FALSE(by_principal.enrollment_code);

    // This reader takes the key and ignores the rest: neither the number in device_id nor a
    // principal that validate_principal would refuse raises an error.
    EXPECT_EQ(args::enroll_requirements(
                  {{"provisioning_key", "pk"}, {"device_id", 7}, {"user_principal", ""}}),
              "pk");
}

TEST(MethodArgs, DisconnectPauseConversion) {
    struct Case {
        Json payload;
        // No value means that no usable pause was given, which differs from a pause of 0.
        std::optional<long long> pause;
    };
    // Unusable input becomes "no value" here, not an error. Fractions are cut toward zero, so
    // -90.9 gives -90 where rounding down would give -91. A text must hold a whole number once
    // blanks are trimmed, so "6.5" is dropped although the number 90.9 is cut to 90. NaN has to be
    // caught before the conversion, because casting it to an integer is undefined in C++.
    const std::vector<Case> cases = {
        {Json::object(), std::nullopt},
        {{{"pause_seconds", nullptr}}, std::nullopt},
        {{{"pause_seconds", "abc"}}, std::nullopt},
        {{{"pause_seconds", Json::array()}}, std::nullopt},
        {{{"pause_seconds", 0}}, 0},
        {{{"pause_seconds", 90.9}}, 90},
        {{{"pause_seconds", -90.9}}, -90},
        {{{"pause_seconds", "600"}}, 600},
        {{{"pause_seconds", " 600 "}}, 600},
        {{{"pause_seconds", "6.5"}}, std::nullopt},
        {{{"pause_seconds", true}}, 1},
        {{{"pause_seconds", false}}, 0},
        {{{"pause_seconds", std::numeric_limits<double>::quiet_NaN()}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(args::disconnect(c.payload), c.pause) << c.payload.dump();
}

TEST(MethodArgs, FlagsAndOptionalMembers) {
    // The refresh flag is read by truthiness, so the text "no" switches it on, while 0, an empty
    // object and a missing member leave it off.
    EXPECT_TRUE(args::get_posture({{"refresh", "no"}}));
    EXPECT_FALSE(args::get_posture(Json::object()));
    EXPECT_FALSE(args::get_posture({{"refresh", 0}}));
    EXPECT_FALSE(args::get_posture({{"refresh", Json::object()}}));

    for (const Json& bad : {Json(1), Json("true")})
        EXPECT_EQ(refusal([&] {
                      args::enabled({{"enabled", bad}});
                  }),
                  "enabled must be true or false");
    // A missing member gets the same refusal as one of the wrong type; there is no default.
    EXPECT_EQ(refusal([] { args::enabled(Json::object()); }), "enabled must be true or false");

    // Flags that change what happens must be said explicitly.
    EXPECT_FALSE(args::sign_out(Json::object()));
    // Null and a missing member both mean false here, but 1 is refused below, not read as true.
    EXPECT_FALSE(args::sign_out({{"cancel_only", nullptr}}));
    EXPECT_TRUE(args::sign_out({{"cancel_only", true}}));
    EXPECT_NE(refusal([] { args::sign_out({{"cancel_only", 1}}); }), "(accepted)");
    EXPECT_NE(refusal([] {
                  args::upload_support_bundle({{"include_diagnostics", "yes"}});
              }),
              "(accepted)");
    const auto update = args::apply_update({{"version", "1.4.0"}});
    EXPECT_EQ(update.version, "1.4.0");
    // Leaving force out gives false; the text "true" is refused in the next check.
    EXPECT_FALSE(update.force);
    EXPECT_NE(refusal([] {
                  args::apply_update({{"version", "1.4.0"}, {"force", "true"}});
              }),
              "(accepted)");

    EXPECT_EQ(args::get_log_tail({{"subsystem", "broker"}}).lines, 200);
    EXPECT_EQ(args::get_log_tail({{"subsystem", "broker"}, {"lines", 10}}).lines, 10);
    // The subsystem is validated as well, so path characters do not get through to the caller.
    EXPECT_NE(refusal([] { args::get_log_tail({{"subsystem", "../etc"}}); }), "(accepted)");

    EXPECT_EQ(refusal([] {
                  args::report_connection_answer({{"answer", "expected"}});
              }),
              "event_id must be a text");
    EXPECT_EQ(args::report_connection_answer({{"event_id", "e1"}, {"answer", "not_sure"}}).answer,
              "not_sure");
    EXPECT_NE(refusal([] { args::request_access({{"target", "db.internal"}}); }), "(accepted)");
    // The signal's own name is returned, not the value it maps to.
    EXPECT_EQ(args::open_os_setting({{"signal", "screen_lock"}}), "screen_lock");
    EXPECT_EQ(args::report_ui_log({{"log_lines", {"a", "b"}}}).size(), 2u);
}

TEST(MethodArgs, SetSettingsValidatesInOrderAndDropsEverythingElse) {
    // Unknown members are dropped without an error, so a payload made up of nothing else gives an
    // empty object.
    EXPECT_EQ(args::set_settings({{"broker_url", "https://evil"}, {"verify_tls", false}}),
              Json::object());
    EXPECT_EQ(refusal([] {
                  // A setting that is present but null is refused, unlike the null cancel_only of
                  // sign_out, which counts as absent.
                  args::set_settings({{"start_on_login", nullptr}});
              }),
              "start_on_login must be true or false");
    // The first failure in the fixed order is the one reported.
    EXPECT_EQ(refusal([] {
                  // Both members are bad, and update_channel is written first, yet
                  // notification_level is the one reported.
                  args::set_settings({{"update_channel", "x"}, {"notification_level", "loud"}});
              }),
              "notification_level must be one of quiet, normal, verbose");
    // Mixes known and unknown members: the two valid settings are kept and the third is dropped.
    const Json kept = args::set_settings(
        {{"update_channel", "beta"}, {"start_on_login", true}, {"pinned_broker_spki", "x"}});
    EXPECT_EQ(kept, (Json{{"start_on_login", true}, {"update_channel", "beta"}}));
}
