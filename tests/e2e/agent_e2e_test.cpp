// The agent end to end: stand-in broker, real service, real command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "e2e_support.h"
#include "utils/secrets.h"

using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;

namespace {

// The key and the principal are repeated in the test: enrolment must send this same key, and the
// sign-in is approved without a person for this principal. The key is also searched for in the
// logs at the end.
StandinOptions standin_options() {
    StandinOptions options;
    options.provisioning_key = "pk-e2e-7d1c55";
    options.auto_approve = true;
    options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}},
                         {"auto_approve_principal", "ana@corp.example"}};
    return options;
}

}  // namespace

// One long run in which each step builds on the state left by the one before: enrol, sign in,
// connect, disconnect, sign out, stop. Moving a step means checking what the later ones rely on.
TEST(AgentEndToEnd, EnrolSignInSettingsAndStop) {
    if (::geteuid() != 0) GTEST_SKIP() << "the credential store (systemd-creds) needs root";
    AgentSandbox box(standin_options());
    box.start_service();

    Json status = box.status();
    EXPECT_EQ(status["state"], "unenrolled");
    EXPECT_EQ(status["enrolled"], false);
    EXPECT_EQ(box.cli({"status"}).out.find("State:       unenrolled"), 0u);

    // Both identities, or a missing key, never reach the service.
    EXPECT_EQ(box.cli({"enroll", "--principal", "ana@corp.example", "--code", "x"}, "k\n").status,
              2);
    // Exit status 2 means the command line itself turned the call down. The wrong key that follows
    // gives 1, a refusal after asking, and a stopped service gives 3.
    EXPECT_EQ(box.cli({"enroll", "--principal", "ana@corp.example"}, "").status, 2);
    auto wrong = box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-wrong\n");
    EXPECT_EQ(wrong.status, 1) << wrong.err;

    // The same principal succeeds right after the wrong key, so a failed enrolment must leave
    // nothing behind that blocks the next one.
    auto enrolled = box.cli({"enroll", "--principal", "ana@corp.example"}, "pk-e2e-7d1c55\n");
    ASSERT_EQ(enrolled.status, 0) << enrolled.err;
    status = box.status();
    EXPECT_EQ(status["enrolled"], true);
    EXPECT_TRUE(status["device_id"].is_string());

    auto signed_in = box.cli({"sign-in"});
    EXPECT_EQ(signed_in.status, 0) << signed_in.out << signed_in.err;
    EXPECT_NE(signed_in.out.find("enter the code"), std::string::npos);
    EXPECT_EQ(box.status()["sign_in"]["state"], "signed_in");

    // Settings are judged one by one: the refused broker_url makes the command exit with 1, yet
    // notification_level is still applied and printed.
    auto refused =
        box.cli({"settings", "broker_url=https://elsewhere.example", "notification_level=quiet"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("broker_url"), std::string::npos);
    EXPECT_NE(refused.out.find("notification_level = quiet"), std::string::npos);

    // Posture, grant and tunnels, in dry-run: the service is not privileged here.
    auto connect = box.cli({"connect"});
    EXPECT_EQ(connect.status, 0) << connect.out << connect.err;
    status = box.status();
    EXPECT_EQ(status["state"], "connected") << status.dump();
    EXPECT_EQ(status["dry_run"], true);

    // A connect that waits on a broker that does not answer holds nothing up:
    // a disconnect from the command line answers within a second, and wins.
    const std::string device = status["device_id"].get<std::string>();
    // Counts connect requests that reached the broker. The slash in the suffix matters: a path
    // ending in /disconnect also ends in "connect", but not in "/connect".
    const auto connects = [&] {
        int n = 0;
        for (const auto& request : box.standin().requests())
            if (request["path"].get<std::string>().ends_with("/connect")) ++n;
        return n;
    };
    // The successful connect above is already in the count, so only growth beyond this number
    // shows the new request.
    const int before = connects();
    // Four seconds is well over the one-second limit checked below, so a disconnect that queued
    // behind this connect would be caught. The script must be in place before the connect starts.
    box.standin().script(Json{
        {"path", "/api/v1/devices/" + device + "/connect"}, {"hang_seconds", 4}, {"times", 1}});
    // Without launch::async the call could be deferred until get(), and no connect would be
    // pending when the disconnect runs.
    auto hung = std::async(std::launch::async, [&] { return box.cli({"connect"}); });
    const auto hung_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (connects() == before && std::chrono::steady_clock::now() < hung_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The disconnect proves something only while the broker is holding the connect, so the test
    // stops here if that request never arrived.
    ASSERT_GT(connects(), before);
    const auto asked = std::chrono::steady_clock::now();
    const auto quick = box.cli({"disconnect"});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(quick.status, 0) << quick.err;
    // Waits for the connect command to end, whatever its result, before the state is read. A late
    // answer that undid the disconnect would show up in the next check.
    hung.get();
    EXPECT_EQ(box.status()["state"], "disconnected");

    auto paused = box.cli({"disconnect", "--pause", "600"});
    EXPECT_EQ(paused.status, 0) << paused.err;
    EXPECT_NE(paused.out.find("paused until"), std::string::npos) << paused.out;
    status = box.status();
    EXPECT_EQ(status["state"], "disconnected");
    EXPECT_EQ(status["paused"], true);
    EXPECT_TRUE(status["paused_until_text"].is_string());

    EXPECT_EQ(box.cli({"sign-out"}).status, 0);
    EXPECT_EQ(box.status()["sign_in"]["state"], "signed_out");

    // Taken before the stop, because socket_path() finds the socket by looking in the folder and
    // returns an empty path once the file is gone.
    const auto socket = box.socket_path();
    EXPECT_EQ(box.stop_service(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_EQ(box.cli({"status"}).status, 3);

    // Read after the service has ended, so lines written during shutdown are searched too.
    const std::string logs = box.all_logs();
    EXPECT_EQ(logs.find("pk-e2e-7d1c55"), std::string::npos);
    // The device credential, read from the sandbox's own store.
    quillmarsh::testing::ScopedEnv state("QUILLMARSH_AGENT_STATE_DIR",
                                         (box.dir() / "state").string());
    // The variable set above makes this test process look in the sandbox's store, where the
    // service saved the credential at enrolment.
    const auto credential = quillmarsh::secrets::get_secret("device_token", false);
    ASSERT_TRUE(credential);
    EXPECT_EQ(logs.find(*credential), std::string::npos);
}
