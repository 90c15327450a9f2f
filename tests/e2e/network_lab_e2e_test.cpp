// The network context end to end, in a lab of network namespaces this test
// makes and removes: a "LAN" with the organisation's appliance answering on
// the gateway address and a hotel-style captive portal, a second LAN with
// neither, and the device's namespace running the real service, asked through
// the real command line over its socket.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "netcontext/netcontext_support.h"
#include "netcontext/netns_lab.h"
#include "support/test_support.h"
#include "utils/json.h"

using quillmarsh::Json;
using quillmarsh::testing::LabProcess;
using quillmarsh::testing::NetnsLab;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

namespace {

constexpr const char* IP = "/usr/sbin/ip";

// A file that doesn't exist yet counts as 0 lines, because getline fails at once. The test can
// therefore poll a journal before the first request has created it.
std::size_t lines_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) ++n;
    return n;
}

class NetworkLab : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip leaves SetUp here and the test body isn't run, but TearDown still is. It copes
        // because the pointers are null and service is still -1.
        if (auto why = NetnsLab::unavailable(); !why.empty()) GTEST_SKIP() << why;
        lab = std::make_unique<NetnsLab>();
        dev = lab->add_namespace("d");
        lan_a = lab->add_namespace("a");
        lan_b = lab->add_namespace("b");
        plug(lan_a, "qmnv", "qmnw", "10.61.0");

        // The private half goes to the appliance as a file, the public half into the device's
        // policy below. That pair is what lets the appliance prove itself.
        key = std::make_unique<quillmarsh::testing::TestKey>(
            quillmarsh::testing::make_key(dir / "box.pem"));
        appliance = std::make_unique<LabProcess>(
            IP, std::vector<std::string>{"netns", "exec", lan_a, APPLIANCE_RESPONDER, "--key",
                                         key->pem.string(), "--site", "hq", "--subnet",
                                         "10.61.0.0/24", "--bind", "10.61.0.1", "--port", "4787",
                                         "--requests", (dir / "appliance.log").string()});
        // Started before the configuration is written, since the probe address needs the port that
        // portal->port() reports.
        portal = std::make_unique<LabProcess>(
            IP, std::vector<std::string>{"netns", "exec", lan_a, CAPTIVE_PORTAL, "--mode",
                                         "redirect", "--bind", "10.61.0.1", "--requests",
                                         (dir / "portal.log").string()});

        std::filesystem::create_directories(dir / "etc");
        std::filesystem::create_directories(dir / "state");
        // The broker's address answers nothing: every pass takes the retry path.
        write_text(dir / "etc" / "base.json",
                   Json{{"broker_url", "https://10.61.0.1:9"},
                        {"captive_probe_url",
                         "http://10.61.0.1:" + std::to_string(portal->port()) + "/generate_204"}}
                       .dump());
        write_text(dir / "etc" / "base.local.json",
                   Json{{"device_uuid", "3f1c2a9e-lab0-4d6b-9a51-000000000017"}}.dump());
        // The pin has to agree with the appliance's arguments: site hq and the public half of the
        // same key. It is written before the service starts.
        write_text(dir / "state" / "agent_policy.json",
                   Json{{"format", 1},
                        {"policy",
                         {{"pinned_appliances",
                           Json::array({{{"site_id", "hq"}, {"public_key", key->public_key}}})}}}}
                       .dump());
    }
    void TearDown() override {
        // The service is stopped first and the lab is removed last, because the service, the
        // appliance and the portal all run inside namespaces that belong to the lab.
        if (service > 0) {
            ::kill(service, SIGTERM);
            quillmarsh::testing::wait_exit(service, std::chrono::seconds(10));
        }
        appliance.reset();
        portal.reset();
        lab.reset();
    }

    // Joins the device to a LAN: a veth pair, the LAN's .1 as gateway.
    void plug(const std::string& lan, const std::string& dev_prefix, const std::string& lan_prefix,
              const std::string& net) {
        // Remembered so the test can delete the link when the device moves. Linux allows 15
        // characters for an interface name, which leaves 11 for the tag after a prefix of four.
        dev_if = dev_prefix + lab->tag();
        lab->veth(dev, dev_if, lan, lan_prefix + lab->tag());
        lab->run_in(lan, {IP, "addr", "add", net + ".1/24", "dev", lan_prefix + lab->tag()});
        lab->run_in(dev, {IP, "addr", "add", net + ".2/24", "dev", dev_if});
        lab->run_in(dev, {IP, "route", "add", "default", "via", net + ".1"});
    }

    std::vector<std::string> environment() const {
        return {"QUILLMARSH_AGENT_CONFIG_DIR=" + (dir / "etc").string(),
                "QUILLMARSH_AGENT_STATE_DIR=" + (dir / "state").string(),
                "QUILLMARSH_AGENT_LOG_DIR=" + (dir / "log").string(),
                "QUILLMARSH_AGENT_RUNTIME_DIR=" + (dir / "run").string(),
                "QUILLMARSH_AGENT_DEVICE_TOKEN=lab-device-token",
                "QUILLMARSH_AGENT_DRYRUN=1",
                "HOME=" + (dir / "home").string(),
                "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    }

    void start_service() {
        write_text(dir / "empty", "");
        // ip netns exec replaces itself with the program it runs, so the stored id is the
        // service's own and the SIGTERM in TearDown reaches it.
        service = quillmarsh::testing::spawn_process(IP, {"netns", "exec", dev, QM_SERVICE_BINARY},
                                                     environment(), dir / "empty",
                                                     dir / "service.out", dir / "service.err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (cli({"status", "--json"}).first == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "the service did not answer: " << read_text(dir / "service.err");
    }

    // Runs outside the device's namespace, which works because a socket opened by its path isn't
    // tied to a network namespace. It needs the empty input file that start_service() writes, so
    // it can't be called before that.
    std::pair<int, std::string> cli(const std::vector<std::string>& args) const {
        // Each call reuses the same output files, so calls must not overlap, and cli.err holds the
        // errors of the latest command only.
        const auto out = dir / "cli.out";
        const pid_t pid = quillmarsh::testing::spawn_process(QM_CLI_BINARY, args, environment(),
                                                             dir / "empty", out, dir / "cli.err");
        const int status = quillmarsh::testing::wait_exit(pid, std::chrono::seconds(60));
        return {status, read_text(out)};
    }
    // A failed command is recorded as a test failure and gives a null value, so the polling loops
    // can carry on.
    Json ask(const std::vector<std::string>& args) const {
        const auto [status, out] = cli(args);
        EXPECT_EQ(status, 0) << read_text(dir / "cli.err");
        return status == 0 ? Json::parse(out) : Json();
    }
    std::string logs() const {
        std::string all;
        for (const auto& name : quillmarsh::testing::list_names(dir / "log"))
            all += read_text(dir / "log" / name);
        return all;
    }

    TempDir dir;
    std::unique_ptr<NetnsLab> lab;
    std::string dev, lan_a, lan_b, dev_if;
    std::unique_ptr<quillmarsh::testing::TestKey> key;
    std::unique_ptr<LabProcess> appliance, portal;
    pid_t service = -1;
};

TEST_F(NetworkLab, TrustedOnTheApplianceLanThenUntrustedAfterAMoveWithThePortalAsTheReason) {
    start_service();

    // The tick's retry finds the portal: its sentence becomes the reason.
    Json status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        status = ask({"status", "--json"});
        // Both conditions are needed: the journal line shows that the portal was asked, the string
        // that a reason has been set.
        if (lines_in(dir / "portal.log") > 0 && status["reason"].is_string()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The probe is journalled before its answer is adopted: read once more.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    status = ask({"status", "--json"});
    Json tab = ask({"network", "--json"});
    ASSERT_EQ(tab["captive_portal"], true) << tab.dump(2);
    // Two commands must give the same sentence, so the status reason really comes from the portal
    // check and not from the broker that can't be reached.
    EXPECT_EQ(status["reason"], tab["captive_reason"]) << status.dump(2);

    // Trusted while not connected: the verdict rests on the appliance's proof and doesn't need a
    // tunnel.
    EXPECT_EQ(tab["on_trusted_network"], true) << tab.dump(2);
    EXPECT_EQ(tab["trust"], "trusted");
    EXPECT_EQ(tab["connected"], false);
    EXPECT_EQ(tab["dns_through_tunnel"], false);
    const std::string fp_a = tab["network_fingerprint"];

    // Status answers from the caches: no probe is sent however often it asks.
    const std::size_t asked = lines_in(dir / "appliance.log");
    const std::size_t checked = lines_in(dir / "portal.log");
    // At least one request shows that trust was earned by asking. Without it, the comparisons
    // below could pass by matching zero with zero.
    EXPECT_GE(asked, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ask({"status", "--json"})["on_trusted_network"], true);
    EXPECT_EQ(lines_in(dir / "appliance.log"), asked);
    EXPECT_EQ(lines_in(dir / "portal.log"), checked);

    // Moved to a LAN without the appliance.
    lab->run_in(dev, {IP, "link", "del", dev_if});
    plug(lan_b, "qmnu", "qmnx", "10.62.0");
    // There is no waiting loop here on purpose. The first answer after the move must already say
    // untrusted, so a cached verdict from the old LAN would fail.
    EXPECT_EQ(ask({"status", "--json"})["on_trusted_network"], false);
    tab = ask({"network", "--json"});
    EXPECT_EQ(tab["on_trusted_network"], false) << tab.dump(2);
    const std::string fp_b = tab["network_fingerprint"];
    EXPECT_NE(fp_a, fp_b);
    // The log must name both fingerprints in order, old before new, and they must be the same
    // values the network command reported on each LAN.
    EXPECT_NE(logs().find("network changed (" + fp_a + " -> " + fp_b +
                          "); re-asking the box to prove itself"),
              std::string::npos)
        << logs();
    // The count from before the move still holds, so the new check was not sent to the first LAN.
    EXPECT_EQ(lines_in(dir / "appliance.log"), asked);  // the old LAN's appliance heard nothing

    // Human-readable form of the same answer.
    const auto [status_code, text] = cli({"network"});
    EXPECT_EQ(status_code, 0);
    EXPECT_NE(text.find("Trusted:            no (untrusted)"), std::string::npos) << text;

    // My Access without a grant, and a request the unreachable cloud never
    // takes: never reported as sent.
    EXPECT_EQ(ask({"access", "--json"})["apps"], Json::array());
    EXPECT_EQ(cli({"request-access", "wiki.corp.example"}).first, 2);  // --reason is required
    const auto [sent, said] = cli({"request-access", "wiki.corp.example", "--reason", "runbook"});
    // Refused (1), or no answer in time from a broker the new LAN drops (3).
    EXPECT_NE(sent, 0);
    // Standard output must not claim success, and the next check wants an explanation on standard
    // error, which at this point holds the output of this request alone.
    EXPECT_EQ(said.find("was sent"), std::string::npos) << said;
    EXPECT_FALSE(read_text(dir / "cli.err").empty());
}

}  // namespace
