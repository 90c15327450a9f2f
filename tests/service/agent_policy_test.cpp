/*
 * Checks how an organisation's policy document is accepted, turned into settings and kept. One
 * test hands whole documents to the parser and looks at acceptance alone. The others drive a
 * policy object: empty at first, then given a document through adopt, or pointed at a damaged file
 * through configure. The accessors take the local setting as their argument, so each expectation
 * shows whether the organisation's value or the local one came out.
 */
#include "policy/agent_policy.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace ap = quillmarsh::agent_policy;
using quillmarsh::Json;

// One bad value refuses the whole document, while an unknown key does not. A row passes when the
// presence of a parsed policy equals its accepted flag, so a wrongly accepted document fails as
// surely as a wrongly refused one.
TEST(AgentPolicy, DocumentsReadWholeOrNotAtAll) {
    struct Row {
        const char* name;
        Json document;
        bool accepted;
    };
    // Nested braces decide the JSON shape: a list made up of key and value pairs becomes a map,
    // other lists become arrays. The "pins" row is therefore an array holding one map, and "pins
    // not maps" an array holding one string.
    const std::vector<Row> rows = {
        {"empty map", Json::object(), true},
        {"modes", {{"full_tunnel", "required"}, {"kill_switch", "forbidden"}}, true},
        {"unknown mode", {{"kill_switch", "always"}}, false},
        {"levels", {{"complexity_levels", {"novice"}}}, true},
        {"unknown level", {{"complexity_levels", {"wizard"}}}, false},
        {"empty levels", {{"complexity_levels", Json::array()}}, false},
        {"channel", {{"update_channel", "beta"}}, true},
        {"unknown channel", {{"update_channel", "nightly"}}, false},
        {"interval", {{"heartbeat_interval_seconds", 30}}, true},
        {"interval as bool", {{"heartbeat_interval_seconds", true}}, false},
        {"interval fractional", {{"posture_interval_seconds", 1.5}}, false},
        {"pins", {{"pinned_appliances", {{{"site_id", "hq"}}}}}, true},
        {"pins not maps", {{"pinned_appliances", {"hq"}}}, false},
        {"resolvers", {{"dns_servers", {"10.0.0.53"}}}, true},
        {"doh as text", {{"block_doh", "yes"}}, false},
        {"proxy", {{"broker_proxy", "http://proxy.corp.example:3128"}}, true},
        {"proxy over TLS", {{"broker_proxy", "https://proxy.corp.example:3128"}}, false},
        {"proxy with a login", {{"broker_proxy", "http://u:p@proxy.corp.example:3128"}}, false},
        {"proxy with a line break", {{"broker_proxy", "http://p:3128\r\nX: 1"}}, false},
        {"unknown key ignored", {{"future_knob", 1}}, true},
        {"not a map", Json::array(), false},
    };
    for (const auto& row : rows) {
        auto parsed = ap::parse(row.document);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the refusal
        // text tells which rule fired.
        EXPECT_EQ(parsed.policy.has_value(), row.accepted) << row.name << ": " << parsed.refusal;
    }
}

TEST(AgentPolicy, ModesIntervalsAndProjections) {
    ap::AgentPolicy policy;
    EXPECT_FALSE(policy.known());
    // With nothing adopted, the accessors hand back the caller's own value: true stays true and 60
    // stays 60.
    EXPECT_TRUE(policy.effective("kill_switch", true));
    EXPECT_EQ(policy.heartbeat_interval(60), 60);
    // True from adopt means the held policy changed. The two intervals are deliberately out of
    // range, one far too small and one far too large, to exercise the clamping below.
    ASSERT_TRUE(policy.adopt(Json{{"kill_switch", "forbidden"},
                                  {"full_tunnel", "required"},
                                  {"heartbeat_interval_seconds", 1},
                                  {"posture_interval_seconds", 10'000'000},
                                  {"dns_servers", {"10.0.0.53"}},
                                  {"block_doh", false},
                                  {"allow_remote_config", false}}));
    EXPECT_FALSE(policy.adopt(Json{{"kill_switch", "forbidden"},
                                   {"full_tunnel", "required"},
                                   {"heartbeat_interval_seconds", 1},
                                   {"posture_interval_seconds", 10'000'000},
                                   {"dns_servers", {"10.0.0.53"}},
                                   {"block_doh", false},
                                   {"allow_remote_config", false}}));  // same: no change
    // The organisation's mode beats the local choice in both directions: forbidden turns true into
    // false, required turns false into true.
    EXPECT_FALSE(policy.effective("kill_switch", true));
    EXPECT_TRUE(policy.effective("full_tunnel", false));
    // An out-of-range interval is accepted and then clamped on reading: 1 rises to the floor and
    // 10'000'000 drops to the ceiling. The arguments 60 and 900 play no part once the policy
    // states a value.
    EXPECT_EQ(policy.heartbeat_interval(60), ap::HEARTBEAT_FLOOR_SECONDS);
    EXPECT_EQ(policy.posture_interval(900), ap::POSTURE_CEILING_SECONDS);
    EXPECT_EQ(policy.dns_servers({"1.1.1.1"}), std::vector<std::string>{"10.0.0.53"});
    // A stated false is different from an absent key: it overrides the local true.
    EXPECT_FALSE(policy.block_doh(true));
    EXPECT_FALSE(policy.allow_remote_config());
}

// The org's proxy wins over the configured one; a blank configured one is none.
TEST(AgentPolicy, BrokerProxyPrecedence) {
    ap::AgentPolicy policy;
    EXPECT_EQ(policy.broker_proxy(nullptr), std::nullopt);
    EXPECT_EQ(policy.broker_proxy(" "), std::nullopt);
    EXPECT_EQ(policy.broker_proxy("http://local:8080"), "http://local:8080");
    ASSERT_TRUE(policy.adopt(Json{{"broker_proxy", "http://org:3128"}}));
    EXPECT_EQ(policy.broker_proxy("http://local:8080"), "http://org:3128");
    EXPECT_EQ(ap::to_json(policy.current())["broker_proxy"], "http://org:3128");
}

TEST(AgentPolicy, ADamagedFileMeansDefaults) {
    quillmarsh::testing::TempDir dir;
    // The wrapper is readable JSON, but its policy is an array where a map is needed, so configure
    // must leave the object as if no file had been read.
    quillmarsh::testing::write_text(dir / "agent_policy.json", R"({"format": 1, "policy": []})");
    quillmarsh::testing::CaptureStderr err;
    ap::AgentPolicy policy;
    policy.configure(dir / "agent_policy.json");
    EXPECT_FALSE(policy.known());
    EXPECT_EQ(policy.mode("kill_switch"), ap::MODE_USER_CHOICE);
}
