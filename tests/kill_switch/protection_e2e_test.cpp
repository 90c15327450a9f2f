// `quillmarsh-agent protection` end to end: the stand-in serves a host policy,
// the real service plans it (in dry-run, so the host is left alone), and the
// real command line shows it beside the kill switch.
#include <gtest/gtest.h>
#include <unistd.h>

#include "../e2e/e2e_support.h"

using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;

TEST(ProtectionCommand, ShowsTheKillSwitchAndTheHostPolicy) {
    if (::geteuid() != 0) GTEST_SKIP() << "the credential store (systemd-creds) needs root";
    StandinOptions options;
    options.provisioning_key = "pk-protection-31";
    AgentSandbox box(options);
    box.start_service();

    // Before enrolment: not computed, and said so.
    auto shown = box.cli({"protection", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    Json both = Json::parse(shown.out);
    EXPECT_EQ(both["host_policy"]["computed"], false);
    EXPECT_TRUE(both["kill_switch"].contains("state"));

    ASSERT_EQ(box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-protection-31\n").status,
              0);
    const std::string device = box.status()["device_id"];
    box.standin().admin("POST", "/admin/host-policy",
                        Json{{"device_id", device},
                             {"policy", Json::parse(R"({"version": 4, "rules": [{"id": "no-ssh",
                 "direction": "inbound", "action": "deny", "protocol": "tcp", "ports": [22]}]})")}});

    shown = box.cli({"protection", "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    both = Json::parse(shown.out);
    const Json& policy = both["host_policy"];
    EXPECT_EQ(policy["state"], "computed") << policy.dump(2);
    EXPECT_EQ(policy["version"], 4);
    EXPECT_EQ(policy["counts"]["policy"], 1);
    EXPECT_EQ(policy["enforcement"]["dry_run"], true);
    EXPECT_EQ(policy["enforcement"]["applied"], false);

    shown = box.cli({"protection"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    for (const char* line : {"Kill switch", "Firewall rules from your workplace",
                             "deny inbound tcp port 22 remote any  [no-ssh]", "In force: no",
                             "the privileged service isn't running that part"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
    EXPECT_EQ(box.stop_service(), 0);
}
