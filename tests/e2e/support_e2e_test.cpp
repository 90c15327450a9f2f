// Support end to end: the real service after enrolment, sign-in and connect
// against the stand-in, a credential planted in a service log, and the real
// command line asking for logs, the self-check and an uploaded bundle. The
// archive is then judged with unzip and zipinfo, and searched for every
// secret this device holds.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "utils/digest.h"
#include "utils/secrets.h"

namespace fs = std::filesystem;
using quillmarsh::Json;
using quillmarsh::testing::AgentSandbox;
using quillmarsh::testing::StandinOptions;

namespace {

constexpr const char* KEY = "pk-e2e-support-5b93";

std::pair<int, std::string> run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, out};
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// "Label:  value" from the command line's output.
std::string field(const std::string& out, const std::string& label) {
    const auto at = out.find(label);
    if (at == std::string::npos) return {};
    auto start = out.find_first_not_of(' ', at + label.size());
    return out.substr(start, out.find('\n', start) - start);
}

}  // namespace

TEST(SupportEndToEnd, UploadedBundleCarriesNoSecretAndMatchesWhatArrived) {
    if (::geteuid() != 0) GTEST_SKIP() << "the credential store (systemd-creds) needs root";
    StandinOptions options;
    options.provisioning_key = KEY;
    options.auto_approve = true;
    options.state = Json{{"sign_in", {{"interval", 1}, {"ttl_seconds", 60}}},
                         {"auto_approve_principal", "ana@corp.example"}};
    AgentSandbox box(options);
    box.start_service();

    ASSERT_EQ(
        box.cli({"enroll", "--principal", "ana@corp.example"}, std::string(KEY) + "\n").status, 0);
    ASSERT_EQ(box.cli({"sign-in"}).status, 0);
    auto connect = box.cli({"connect"});
    ASSERT_EQ(connect.status, 0) << connect.out << connect.err;

    quillmarsh::testing::ScopedEnv state("QUILLMARSH_AGENT_STATE_DIR",
                                         (box.dir() / "state").string());
    std::vector<std::pair<std::string, std::string>> secrets = {{"provisioning key", KEY}};
    for (const char* name : {"device_token", "wg_private_key", "login_session_token"}) {
        const auto value = quillmarsh::secrets::get_secret(name, false);
        ASSERT_TRUE(value) << name;
        secrets.emplace_back(name, *value);
    }
    // A faulty module logging the credential, on purpose.
    const auto device_token = secrets[1].second;
    {
        std::ofstream misc(box.dir() / "log" / "misc.log", std::ios::app);
        misc << "2026-01-01 00:00:00,000 ERROR   quillmarsh.misc.faulty leaked " << device_token
             << " into a log\n";
    }

    // The Logs tab's path redacts it too.
    auto logs = box.cli({"logs", "misc", "--lines", "5"});
    ASSERT_EQ(logs.status, 0) << logs.err;
    EXPECT_NE(logs.out.find("leaked [redacted] into a log"), std::string::npos) << logs.out;
    EXPECT_EQ(logs.out.find(device_token), std::string::npos);
    EXPECT_EQ(box.cli({"logs", "ui"}).status, 1);

    auto diagnostics = box.cli({"diagnostics"});
    ASSERT_EQ(diagnostics.status, 0) << diagnostics.err;
    EXPECT_NE(diagnostics.out.find("ok    broker: Quillmarsh reached your workplace."),
              std::string::npos)
        << diagnostics.out;
    // The stand-in is addressed by number: nothing to look up, listed apart.
    EXPECT_NE(diagnostics.out.find("Not checked:"), std::string::npos);

    auto uploaded = box.cli({"support-bundle", "--upload", "--diagnostics"});
    ASSERT_EQ(uploaded.status, 0) << uploaded.out << uploaded.err;
    const std::string reference = field(uploaded.out, "Reference:");
    const fs::path archive = field(uploaded.out, "Saved at:");
    ASSERT_TRUE(fs::exists(archive)) << uploaded.out;

    const Json bundles = box.standin().state()["bundles"];
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(reference, bundles[0]["bundle_id"]);
    const std::string bytes = quillmarsh::testing::read_text(archive);
    EXPECT_EQ(bundles[0]["sha256"], quillmarsh::digest::sha256_hex(bytes));

    EXPECT_EQ(run("unzip -tq '" + archive.string() + "'").first, 0);
    std::vector<std::string> names;
    {
        std::istringstream listing(run("zipinfo -1 '" + archive.string() + "'").second);
        for (std::string name; std::getline(listing, name);) names.push_back(name);
    }
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "manifest.json");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end() - 1));
    for (const char* required : {"config.json", "diagnostics.json", "logs/misc.log", "posture.json",
                                 "tunnel.json", "versions.json"})
        EXPECT_NE(std::find(names.begin(), names.end(), required), names.end()) << required;
    // The service never reads a ui.log, and the command line sent no lines.
    EXPECT_EQ(std::find(names.begin(), names.end(), "logs/ui.log"), names.end());
    const std::string unzipped = run("unzip -p '" + archive.string() + "'").second;
    for (const auto& [what, value] : secrets)
        EXPECT_EQ(unzipped.find(value), std::string::npos) << what << " is in the bundle";
    EXPECT_NE(unzipped.find("leaked [redacted] into a log"), std::string::npos);

    // Without an intake id the content reference stays, and it is the digest
    // of the bytes that arrived.
    box.standin().admin("POST", "/admin/config", Json{{"support_bundle_ids", false}});
    auto second = box.cli({"support-bundle", "--upload"});
    ASSERT_EQ(second.status, 0) << second.err;
    const Json again = box.standin().state()["bundles"];
    ASSERT_EQ(again.size(), 2u);
    std::string expected = "QM-" + again[1]["sha256"].get<std::string>().substr(0, 8);
    for (auto& ch : expected) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(field(second.out, "Reference:"), expected);
    EXPECT_NE(field(second.out, "Saved at:"), archive.string());

    // Written only, not sent.
    auto local = box.cli({"support-bundle"});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(field(local.out, "Reference:").rfind("QM-", 0), 0u);
    EXPECT_EQ(box.standin().state()["bundles"].size(), 2u);
    EXPECT_EQ(box.stop_service(), 0);
}
