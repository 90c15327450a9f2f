// The support bundle judged from the outside: the archive as unzip and zipinfo
// see it, its members' contents, and the two redaction passes.
#include "support/bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "archive_tools.h"
#include "support/test_support.h"
#include "utils/constants.h"
#include "utils/text.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using namespace quillmarsh::support;
using quillmarsh::testing::member_text;
using quillmarsh::testing::read_text;
using quillmarsh::testing::run_command;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;
using quillmarsh::testing::zip_names;

namespace {

constexpr const char* TOKEN = "dev-token-9f8e7d6c5b4a";

class BundleTest : public ::testing::Test {
  protected:
    BundleInputs inputs() {
        BundleInputs in;
        in.log_dir = dir / "log";
        fs::create_directories(in.log_dir);
        in.config = Json{{"broker_url", "https://ops:hunter2hunter2@broker.example:8443/base"},
                         {"device_uuid", "d-1"},
                         {"log_level", "INFO"},
                         {"pinned_broker_spki", "PIN+base64/value="},
                         {"surprise_key", "must not travel"},
                         {"start_on_login", true}};
        in.secrets = {TOKEN};
        return in;
    }
    Json json_member(const fs::path& archive, const std::string& name) {
        return Json::parse(member_text(archive, name));
    }
    TempDir dir;
};

}  // namespace

TEST_F(BundleTest, ArchiveIsValidDeflatedSortedWithManifestLastAndMode0600) {
    auto in = inputs();
    write_text(in.log_dir / "tunnel.log", "up\ndown\n");
    write_text(in.log_dir / "broker.log", "sent heartbeat\n");
    write_text(in.log_dir / "posture.log", "");  // empty: no member
    in.ui_lines = Json::array({"window opened"});
    in.diagnostics = Json{{"results", Json::object()}};
    const fs::path dest = dir / "out" / "bundle.zip";
    fs::create_directories(dest.parent_path());

    const Json built = build_bundle(dest, in);

    EXPECT_EQ(run_command("unzip -tq " + quillmarsh::testing::quoted(dest)).first, 0);
    const std::vector<std::string> expected = {
        "config.json",  "diagnostics.json", "logs/broker.log", "logs/tunnel.log", "logs/ui.log",
        "posture.json", "tunnel.json",      "versions.json",   "manifest.json"};
    EXPECT_EQ(zip_names(dest), expected);
    EXPECT_EQ(built["members"], Json(expected));
    // Every member deflated ("defN" in zipinfo's method column).
    const std::string listing = run_command("zipinfo " + quillmarsh::testing::quoted(dest)).second;
    std::size_t deflated = 0;
    for (std::size_t at = 0; (at = listing.find(" defN ", at)) != std::string::npos; ++at)
        ++deflated;
    EXPECT_EQ(deflated, expected.size()) << listing;

    struct stat info {};
    ASSERT_EQ(::stat(dest.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string bytes = read_text(dest);
    EXPECT_EQ(built["reference"], reference_for(bytes));
    EXPECT_EQ(reference_for(bytes), reference_for(std::string(bytes)));
    EXPECT_EQ(built["size_bytes"], bytes.size());
    EXPECT_EQ(built["path"], dest.string());

    const Json manifest = json_member(dest, "manifest.json");
    EXPECT_EQ(manifest["scrubbing"], "allowlist");
    EXPECT_EQ(manifest["members"],
              Json(std::vector<std::string>(expected.begin(), expected.end() - 1)));
    EXPECT_EQ(
        manifest["redaction"],
        Json({{"applied", true}, {"known_secret_substitution", true}, {"method", "allowlist"}}));
    EXPECT_EQ(manifest["agent_version"], quillmarsh::constants::AGENT_VERSION);
    // JSON members: two-space indent and sorted keys.
    EXPECT_EQ(member_text(dest, "versions.json").rfind("{\n  \"agent_version\"", 0), 0u);
}

TEST_F(BundleTest, ConfigIsAllowlistedAndCarriesNoSecretValue) {
    auto in = inputs();
    write_text(in.log_dir / "misc.log", std::string("INFO token is ") + TOKEN + " oops\n");
    const fs::path dest = dir / "b.zip";
    build_bundle(dest, in);

    const Json config = json_member(dest, "config.json");
    EXPECT_TRUE(config["pinned_broker_spki_configured"].get<bool>());
    EXPECT_FALSE(config.contains("pinned_broker_spki"));
    EXPECT_FALSE(config.contains("surprise_key"));
    // A password in the URL's user information never travels.
    EXPECT_EQ(config["broker_url"], "https://broker.example:8443/base");
    EXPECT_TRUE(config["start_on_login_in_force"].is_null());
    EXPECT_TRUE(config["start_on_login_in_force_reason"].is_string());

    const std::string all = quillmarsh::testing::unzipped_bytes(dest);
    EXPECT_EQ(all.find(TOKEN), std::string::npos);
    EXPECT_EQ(all.find("PIN+base64/value="), std::string::npos);
    EXPECT_EQ(all.find("hunter2hunter2"), std::string::npos);
    EXPECT_NE(member_text(dest, "logs/misc.log").find("token is [redacted] oops"),
              std::string::npos);
}

TEST_F(BundleTest, DefaultsWhenNothingWasGiven) {
    BundleInputs in;
    in.log_dir = dir / "absent";
    const auto members = collect(in);
    // The four JSON members are always there; no log member without a log.
    std::vector<std::string> names;
    for (const auto& [name, text] : members) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"config.json", "posture.json", "tunnel.json",
                                               "versions.json"}));
    const Json config = Json::parse(members.at("config.json"));
    EXPECT_FALSE(config.contains("start_on_login_in_force"));
    EXPECT_FALSE(config["pinned_broker_spki_configured"].get<bool>());
    EXPECT_EQ(Json::parse(members.at("posture.json")),
              Json({{"preview", nullptr}, {"signals", Json::object()}, {"verdict", nullptr}}));
    EXPECT_EQ(Json::parse(members.at("tunnel.json")), Json({{"interface", nullptr},
                                                            {"liveness", nullptr},
                                                            {"looked", false},
                                                            {"sites", Json::object()},
                                                            {"up", false},
                                                            {"verified", nullptr}}));
}

TEST_F(BundleTest, PostureAndTunnelAreProjectedNeverCopied) {
    BundleInputs in;
    in.log_dir = dir / "absent";
    in.posture = Json{{"disk_encrypted", true},
                      {"os_version", "12"},
                      {"hostname", "alice-laptop"},
                      {"device_paths", "/dev/sda"}};
    in.preview = Json{{"likely_blocked", true}};
    in.tunnel = Json{
        {"up", true},
        {"interface", "qm0"},
        {"verified", true},
        {"liveness", "carrying"},
        {"sites",
         {{"hq",
           {{"up", true}, {"interface", "qm0"}, {"public_key", "PEERKEY"}, {"rx_bytes", 99}}}}}};
    const auto members = collect(in);
    const Json posture = Json::parse(members.at("posture.json"));
    EXPECT_TRUE(posture["verdict"].is_null());
    EXPECT_EQ(posture["signals"], Json({{"disk_encrypted", true}, {"os_version", "12"}}));
    EXPECT_EQ(posture["preview"], Json({{"advisory", Json::array()},
                                        {"blocking", Json::array()},
                                        {"likely_blocked", true},
                                        {"policy_known", false},
                                        {"unknown", Json::array()}}));
    const std::string tunnel = members.at("tunnel.json");
    EXPECT_EQ(tunnel.find("PEERKEY"), std::string::npos);
    EXPECT_EQ(tunnel.find("rx_bytes"), std::string::npos);
    EXPECT_TRUE(Json::parse(tunnel)["looked"].get<bool>());
}

TEST_F(BundleTest, RedactionPassRules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    } cases[] = {
        {"every occurrence",
         "a SECRET-123 b SECRET-123",
         {"SECRET-123"},
         "a [redacted] b [redacted]"},
        {"seven characters are ordinary text", "abcdefg", {"abcdefg"}, "abcdefg"},
        // Given shortest first: replacing it first would leave "-tail" of the
        // longer secret behind.
        {"a secret inside a longer one",
         "x key12345678-tail y",
         {"key12345678", "key12345678-tail"},
         "x [redacted] y"},
        {"empty list", "nothing", {}, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact(c.text, c.secrets), c.expected) << c.what;

    EXPECT_FALSE(redaction_declaration({"short"})["known_secret_substitution"].get<bool>());
    EXPECT_TRUE(
        redaction_declaration({"short", "long-enough"})["known_secret_substitution"].get<bool>());
    EXPECT_TRUE(redaction_declaration({})["applied"].get<bool>());
}

TEST_F(BundleTest, UiLinesKeepTheLastOnesAndOnlyTexts) {
    BundleInputs in;
    in.log_dir = dir / "absent";
    Json lines = Json::array();
    for (int i = 0; i < 500; ++i) lines.push_back("line " + std::to_string(i));
    lines.push_back(42);  // not text: dropped
    in.ui_lines = lines;
    in.tail_lines = 100;
    const std::string ui = collect(in).at("logs/ui.log");
    EXPECT_EQ(ui.substr(0, 9), "line 400\n");
    EXPECT_EQ(ui.substr(ui.size() - 8), "line 499");  // no final line feed
    EXPECT_EQ(std::count(ui.begin(), ui.end(), '\n'), 99);
}

TEST_F(BundleTest, TextThatIsNotUtf8IsReplacedNeverFatal) {
    auto in = inputs();
    write_text(in.log_dir / "flows.log", "process caf\xE9 opened\n");
    in.tunnel = Json{{"up", true}, {"sites", {{"caf\xE9", {{"up", true}}}}}};
    in.posture = Json{{"os_version", "Debian \xFF"}};
    const fs::path dest = dir / "b.zip";
    ASSERT_NO_THROW(build_bundle(dest, in));
    EXPECT_NE(member_text(dest, "logs/flows.log").find("caf\xEF\xBF\xBD opened"),
              std::string::npos);
    EXPECT_TRUE(Json::accept(member_text(dest, "tunnel.json")));
    EXPECT_TRUE(Json::accept(member_text(dest, "posture.json")));
}

// Invalid bytes anywhere in a long ASCII run (the scan steps over ASCII a
// word at a time), next to valid multi-byte characters and at the very end.
TEST(Utf8Sanitizer, ReplacesEachInvalidByteWhereverItStands) {
    const std::string ascii = "0123456789abcdef";  // two whole words
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {ascii, ascii},
        {ascii + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         ascii + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {ascii + "\xFF" + ascii, ascii + fffd + ascii},
        {"abcdefg\xE9" + ascii, "abcdefg" + fffd + ascii},  // last byte of the first word
        {ascii + "\xC3", ascii + fffd},                     // cut short at the end
        {ascii + "\xE2\x82", ascii + fffd + fffd},
        {"\xC0\xAF" + ascii, fffd + fffd + ascii},        // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillmarsh::text::to_utf8(c.in), c.out) << c.in;
        std::string in_place = c.in;
        quillmarsh::text::make_utf8(in_place);
        EXPECT_EQ(in_place, c.out) << c.in;
    }
}

TEST_F(BundleTest, RefusalsLeaveNothingOnDisk) {
    auto in = inputs();
    write_text(in.log_dir / "misc.log", "x\n");
    const fs::path first = dir / "first.zip";
    const auto size = build_bundle(first, in)["size_bytes"].get<std::size_t>();

    const fs::path over = dir / "over.zip";
    try {
        build_bundle(over, in, size - 64);
        FAIL() << "an oversized archive was written";
    } catch (const BundleError& error) {
        EXPECT_EQ(std::string(error.what()).rfind("support bundle is ", 0), 0u);
        EXPECT_EQ(error.reason(),
                  "Those logs were too large to send. Support can collect them another way.");
    }
    EXPECT_FALSE(fs::exists(over));

    // A folder that cannot exist: its parent is a plain file.
    write_text(dir / "plain", "x");
    try {
        build_bundle(dir / "plain" / "b.zip", in);
        FAIL() << "a bundle was reported written under a plain file";
    } catch (const BundleError& error) {
        EXPECT_EQ(error.reason(), "Quillmarsh couldn't save the logs it was about to send.");
    }
}

TEST_F(BundleTest, LogTailReadsTheEndOfTheFile) {
    const fs::path log = dir / "t.log";
    struct Case {
        const char* what;
        std::string content;
        int lines;
        std::optional<std::string> expected;
    } cases[] = {
        {"last two", "a\nb\nc\n", 2, "b\nc\n"},
        {"more asked than held", "a\nb\n", 10, "a\nb\n"},
        {"a last line without its line feed", "a\nb\nc", 2, "b\nc"},
        {"zero asks for one", "a\nb\n", 0, "b\n"},
        {"empty file", "", 5, ""},
        {"undecodable bytes", "ok\n\xC3\x28 bad\n", 1, "\xEF\xBF\xBD( bad\n"},
    };
    for (const auto& c : cases) {
        write_text(log, c.content);
        EXPECT_EQ(log_tail(log, c.lines), c.expected) << c.what;
    }
    EXPECT_EQ(log_tail(dir / "absent.log", 5), std::nullopt);
    EXPECT_EQ(log_tail(dir.path(), 5), std::nullopt);  // a folder cannot be read as a log

    // Lines across many read chunks from the end of a large file.
    std::string big;
    for (int i = 0; i < 200000; ++i) big += "line number " + std::to_string(i) + "\n";
    write_text(log, big);
    const auto tail = log_tail(log, 3);
    EXPECT_EQ(tail, "line number 199997\nline number 199998\nline number 199999\n");
    const auto many = log_tail(log, 10000);
    ASSERT_TRUE(many);
    EXPECT_EQ(std::count(many->begin(), many->end(), '\n'), 10000);
    EXPECT_EQ(many->rfind("line number 190000\n", 0), 0u);
}

TEST(BundleUrl, UserInformationIsDropped) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://u:p@host/x", "https://host/x"},
        {"https://host:8443/x?y=@z", "https://host:8443/x?y=@z"},
        {"https://user@[::1]:8443", "https://[::1]:8443"},
        {"https://host", "https://host"},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(url_without_userinfo(given), expected) << given;
}
