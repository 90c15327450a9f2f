// The appliance probe, against the real responder over loopback HTTP. Every
// address in 127.0.0.0/8 reaches this host on Linux, so candidates at
// 127.0.0.2 ... 127.0.0.7 are distinct hosts as far as the probe can tell.
#include "netcontext/box_probe.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <memory>
#include <set>
#include <sstream>

#include "netcontext/box_identity.h"
#include "netcontext/transport_failure.h"
#include "netcontext_support.h"
#include "support/test_support.h"

namespace bp = quillmarsh::netcontext::box_probe;
namespace bi = quillmarsh::netcontext::box_identity;
using quillmarsh::Json;
using quillmarsh::testing::LabProcess;
using quillmarsh::testing::make_key;
using quillmarsh::testing::read_text;
using quillmarsh::testing::ScopedEnv;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::TestKey;

namespace {

// Empty lines are dropped, so an empty log gives an empty list and a closing newline adds no
// entry. The tests rely on this when they take the number of lines as the number of requests.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Each test starts its own processes and owns them through the returned pointers, which must stay
// alive while the probe runs. key is the key that the tests pin for 'hq'; other signers get keys
// made in the same dir.
class BoxProbeLab : public ::testing::Test {
  protected:
    // Takes the switch out of the environment for the length of a test, so that an off value set
    // by whoever runs the tests cannot turn the probes off.
    ScopedEnv switch_unset{bp::PROBE_ENABLED_ENV, std::nullopt};
    TempDir dir;
    TestKey key = make_key(dir / "hq.pem");
    // The same subnet that signer() passes to its process, so the subnet check holds and each
    // test's own condition decides the outcome. There is no gateway_ip, which leaves the pinned
    // endpoints as the sole candidates.
    const Json here = {{"local_subnet", "127.0.0.0/8"}};

    std::unique_ptr<LabProcess> responder(const std::string& address,
                                          std::vector<std::string> extra) {
        std::vector<std::string> args = {"--bind", address};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<LabProcess>(APPLIANCE_RESPONDER, args);
    }
    // The process gets the path of the PEM file, while pin() publishes the public half. A test
    // makes a mismatch by giving the two different keys.
    std::unique_ptr<LabProcess> signer(const std::string& address, const TestKey& with,
                                       const std::string& site = "hq",
                                       std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--key", with.pem.string(), "--site",
                                         site,    "--subnet",        "127.0.0.0/8"};
        args.insert(args.end(), extra.begin(), extra.end());
        return responder(address, args);
    }
    // The port is known only once the process exists, so pins have to be built after the
    // responders they point to.
    static std::string endpoint(const std::string& address, const LabProcess& process) {
        return fmt::format("{}:{}", address, process.port());
    }
    Json pin(const std::string& site, const TestKey& with, std::vector<std::string> endpoints) {
        return Json{
            {"site_id", site}, {"public_key", with.public_key}, {"lan_endpoints", endpoints}};
    }
};

}  // namespace

TEST_F(BoxProbeLab, GoodProofAndTheRequestOnTheWire) {
    auto box = signer("127.0.0.2", key, "hq", {"--requests", (dir / "requests").string()});
    const Json pins = Json::array({pin("hq", key, {endpoint("127.0.0.2", *box)})});
    const Json result = bp::probe(here, pins, 2.0);
    // The whole object is compared, so an added or missing field fails as well as a changed one.
    EXPECT_EQ(result, (Json{{"verified", true},
                            {"site_id", "hq"},
                            {"reason", "the box of site 'hq' proved itself on this network"},
                            {"checked", true}}));

    const auto seen = lines_of(read_text(dir / "requests"));
    // One candidate is asked exactly once, without a retry.
    ASSERT_EQ(seen.size(), 1u);
    const Json request = Json::parse(seen[0]);
    // Exactly the version and the challenge, nothing that identifies the device.
    const std::string body = request["body"];
    // The body is compared as text, not as parsed JSON, so the field order and the spaces after
    // colon and comma count too.
    const std::string head = R"({"v": 1, "nonce": ")";
    // 43 characters of challenge, then the closing quote and brace.
    ASSERT_EQ(body.size(), head.size() + 43 + 2) << body;
    EXPECT_EQ(body.substr(0, head.size()), head);
    EXPECT_EQ(body.substr(body.size() - 2), R"("})");
    // The alphabet below is the URL-safe base64 one, without '=' for padding.
    const std::string nonce = body.substr(head.size(), 43);
    EXPECT_EQ(
        nonce.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << body;
    EXPECT_EQ(request["content_type"], "application/json");
    EXPECT_EQ(request["accept"], "application/json");
    EXPECT_EQ(request["user_agent"], "quillmarsh-agent");
}

TEST_F(BoxProbeLab, UnpinnedKeyAndReplayedAnswerAreRefused) {
    TestKey impostor_key = make_key(dir / "impostor.pem");
    // This responder claims 'hq' and signs correctly, but with a key other than the pinned one.
    // The signature is the single thing that gives it away.
    auto impostor = signer("127.0.0.2", impostor_key);
    const Json impostor_pins = Json::array({pin("hq", key, {endpoint("127.0.0.2", *impostor)})});
    const Json refused = bp::probe(here, impostor_pins, 2.0);
    EXPECT_EQ(refused["verified"], false);
    // A refused proof still counts as checked, because a candidate was asked; verified is false
    // here, not null.
    EXPECT_EQ(refused["checked"], true);
    EXPECT_EQ(refused["reason"], "the signature does not match the key pinned for site 'hq'");

    // Record a genuine answer, then play it back to a later probe.
    const auto answers = dir / "answers";
    {
        // The inner scope ends this process before the replayer takes over its address and reads
        // the answers file it wrote.
        auto genuine = signer("127.0.0.3", key, "hq", {"--answers", answers.string()});
        const Json pins = Json::array({pin("hq", key, {endpoint("127.0.0.3", *genuine)})});
        ASSERT_EQ(bp::probe(here, pins, 2.0)["verified"], true);
    }
    // at(0) throws when nothing was recorded, so an empty file fails the test instead of reading
    // past the end.
    const Json recorded = Json::parse(lines_of(read_text(answers)).at(0));
    // It was a valid proof for its own challenge...
    ASSERT_EQ(bi::verify(recorded.dump(), recorded["nonce"].get<std::string>(),
                         Json::array({pin("hq", key, {})}), "127.0.0.0/8")["verified"],
              true);
    auto replayer = responder("127.0.0.3", {"--mode", "replay", "--replay", answers.string()});
    const Json pins = Json::array({pin("hq", key, {endpoint("127.0.0.3", *replayer)})});
    const Json replayed = bp::probe(here, pins, 2.0);
    // ...and is worth nothing for a new one.
    EXPECT_EQ(replayed["verified"], false);
    // The recorded answer carries its old nonce, so the challenge comparison refuses it and names
    // the replay; the signature is not what fails.
    EXPECT_EQ(replayed["reason"], "the answer is for another challenge, so it may be a replay");
}

TEST_F(BoxProbeLab, RefusedThenRedirectedReportsTheLastCandidate) {
    auto closed = responder("127.0.0.2", {"--mode", "refuse"});
    auto redirecting = responder("127.0.0.3", {"--mode", "redirect"});
    const std::string second = endpoint("127.0.0.3", *redirecting);
    // Both endpoints sit in one pin, and their order in the list is the order in which they are
    // asked.
    const Json pins = Json::array({pin("hq", key, {endpoint("127.0.0.2", *closed), second})});
    const Json result = bp::probe(here, pins, 2.0);
    // A later failure replaces an earlier one, so the reason speaks of the redirect and not of the
    // first candidate. The 302 is itself the answer that gets judged.
    EXPECT_EQ(result, (Json{{"verified", false},
                            {"site_id", nullptr},
                            {"reason", second + " answered 302, not a proof"},
                            {"checked", true}}));
}

TEST_F(BoxProbeLab, FirstFailsVerificationSecondProves) {
    TestKey branch_key = make_key(dir / "branch.pem");
    // Claims 'hq' with a key that no pin holds, so the first candidate answers and is refused.
    // That must not end the probe.
    auto wrong = signer("127.0.0.2", make_key(dir / "stray.pem"), "hq");
    auto right = signer("127.0.0.3", branch_key, "branch");
    // Candidates are collected across the pins in order, and each answer is checked against the
    // key of the site it names. The second one proves 'branch' although 'hq' was tried first.
    const Json pins = Json::array({pin("hq", key, {endpoint("127.0.0.2", *wrong)}),
                                   pin("branch", branch_key, {endpoint("127.0.0.3", *right)})});
    const Json result = bp::probe(here, pins, 2.0);
    EXPECT_EQ(result["verified"], true);
    EXPECT_EQ(result["site_id"], "branch");
    EXPECT_EQ(result["reason"], "the box of site 'branch' proved itself on this network");
}

TEST_F(BoxProbeLab, FivePinnedAndAGatewayTryExactlyTheFirstFourEachWithItsOwnChallenge) {
    std::vector<std::unique_ptr<LabProcess>> boxes;
    std::vector<std::string> endpoints;
    for (int i = 0; i < 5; ++i) {
        const std::string address = fmt::format("127.0.0.{}", i + 2);
        boxes.push_back(responder(address, {"--mode", "redirect", "--requests",
                                            (dir / fmt::format("requests{}", i)).string()}));
        endpoints.push_back(endpoint(address, *boxes.back()));
    }
    // Three endpoints in one pin and two in the next: the limit of four counts over all pins
    // together. The last one asked is therefore the first endpoint of 'branch'.
    const Json pins = Json::array({pin("hq", key, {endpoints[0], endpoints[1], endpoints[2]}),
                                   pin("branch", key, {endpoints[3], endpoints[4]})});
    Json observed = here;
    // The gateway would be the sixth candidate, at an address where this test starts nothing.
    observed["gateway_ip"] = "127.0.0.7";
    const Json result = bp::probe(observed, pins, 2.0);
    // Had the gateway been asked after the fourth, it would be named here.
    EXPECT_EQ(result["reason"], endpoints[3] + " answered 302, not a proof");

    std::set<std::string> challenges;
    for (int i = 0; i < 4; ++i) {
        const auto seen = lines_of(read_text(dir / fmt::format("requests{}", i)));
        ASSERT_EQ(seen.size(), 1u) << "candidate " << i;
        // Parsed twice: the log line is JSON, and its "body" is a string that holds the request's
        // own JSON.
        challenges.insert(Json::parse(Json::parse(seen[0])["body"].get<std::string>())["nonce"]);
    }
    // A challenge shared between candidates would leave fewer than four entries in the set.
    EXPECT_EQ(challenges.size(), 4u);
    // The fifth responder was running and reachable, so its empty log shows that it was never
    // asked.
    EXPECT_TRUE(read_text(dir / "requests4").empty());
}

TEST_F(BoxProbeLab, SilentCandidateTimesOutAsNoAnswer) {
    auto silent =
        std::make_unique<LabProcess>(CAPTIVE_PORTAL, std::vector<std::string>{"--mode", "silent"});
    const std::string address = endpoint("127.0.0.1", *silent);
    // The limit is 0.3 seconds. Running out of time is reported like any other failed candidate,
    // as false and not as null, because the question was sent.
    const Json result = bp::probe(here, Json::array({pin("hq", key, {address})}), 0.3);
    EXPECT_EQ(result["verified"], false);
    EXPECT_EQ(result["reason"], "no answer from " + address);
}

// Pinned endpoints come first in pin order, the gateway last with the default port. Repeats keep
// their first position, and the list ends at four.
TEST(BoxProbeCandidates, OrderDuplicatesAndLimit) {
    struct Row {
        const char* name;
        Json observations;
        Json pins;
        std::vector<std::string> expected;
    };
    const Json gw = {{"gateway_ip", "10.0.0.1"}};
    const std::string gateway = fmt::format("10.0.0.1:{}", bi::DEFAULT_PORT);
    const Row rows[] = {
        {"gateway only", gw, Json::array({Json::object()}), {gateway}},
        {"pinned first, gateway last",
         gw,
         Json::array({{{"lan_endpoints", {"10.0.0.9:1", 7, nullptr, "10.0.0.8:2"}}}}),
         {"10.0.0.9:1", "10.0.0.8:2", gateway}},
        {"pinned equal to the gateway listed once, pinned position",
         gw,
         Json::array({{{"lan_endpoints", {"10.0.0.9:1"}}},
                      "junk",
                      {{"lan_endpoints", {gateway, "10.0.0.9:1"}}}}),
         {"10.0.0.9:1", gateway}},
        {"four pinned drop the gateway",
         gw,
         Json::array({{{"lan_endpoints", {"a:1", "b:1", "c:1", "d:1", "e:1"}}}}),
         {"a:1", "b:1", "c:1", "d:1"}},
        {"empty gateway ignored",
         Json{{"gateway_ip", ""}},
         Json::array({{{"lan_endpoints", 5}}}),
         {}},
        {"IPv6 gateway gets brackets",
         Json{{"gateway_ip", "fd00::1"}},
         Json::array(),
         {fmt::format("[fd00::1]:{}", bi::DEFAULT_PORT)}},
        {"null observations", Json(nullptr), Json(nullptr), {}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(bp::candidates(row.observations, row.pins), row.expected) << row.name;
}

TEST(BoxProbeNotChecked, NoDialWhenThereIsNothingToAsk) {
    int dials = 0;
    // Stands in for the network and counts its calls. The 500 it returns would show up as a
    // different reason if it were ever used.
    const bp::Fetch counting = [&dials](const std::string&, const std::string&, double) {
        ++dials;
        return bp::PostReply{500, ""};
    };
    const Json gw = {{"gateway_ip", "127.0.0.9"}};
    struct Row {
        Json pins;
        Json observations;
        const char* reason;
    };
    // The first three rows have a gateway that could be asked but no pin to judge its answer by; a
    // list without a single object in it counts as no pins. The last row is the reverse: a pin
    // without endpoints, and no gateway either.
    for (const Row& row :
         {Row{Json::array(), gw, "no appliance is pinned for this device"},
          Row{Json(nullptr), gw, "no appliance is pinned for this device"},
          Row{Json::array({"a", 1, Json::array()}), gw, "no appliance is pinned for this device"},
          Row{Json::array({{{"site_id", "hq"}}}), Json::object(),
              "nothing on this network looks like an address to ask"}}) {
        // verified is null here, not false. Callers can tell "nobody was asked" from "somebody was
        // asked and did not prove it", and checked says the same.
        EXPECT_EQ(bp::probe(row.observations, row.pins, 2.0, counting),
                  (Json{{"verified", nullptr},
                        {"site_id", nullptr},
                        {"reason", row.reason},
                        {"checked", false}}));
    }
    EXPECT_EQ(dials, 0);
}

TEST(BoxProbeSwitch, OnlyExactOffValuesDisable) {
    // A bound socket that never listens: every dial is refused at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port lets the kernel choose a free port, which getsockname reads back below.
    // Keeping fd open until the end reserves that port, so no other process can start to listen on
    // it in the meantime.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string closed = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
    // No public_key is needed, because the probe never gets as far as checking a signature in this
    // test.
    const Json pins = Json::array({{{"site_id", "hq"}, {"lan_endpoints", {closed}}}});

    // These four spellings alone turn the probe off. The comparison is exact: other case, a
    // leading space or an empty value leaves it on.
    for (const char* off : {"0", "false", "no", "off"}) {
        ScopedEnv env(bp::PROBE_ENABLED_ENV, off);
        EXPECT_FALSE(bp::enabled()) << off;
        EXPECT_EQ(bp::probe(Json::object(), pins, 1.0)["reason"],
                  "the box-identity probe is switched off")
            << off;
    }
    for (const char* on : {"OFF", "", "1", " off", "yes"}) {
        ScopedEnv env(bp::PROBE_ENABLED_ENV, on);
        const Json result = bp::probe(Json::object(), pins, 1.0);
        EXPECT_EQ(result["checked"], true) << '"' << on << '"';
        // The reason names the closed port, which shows that the probe really dialled.
        EXPECT_EQ(result["reason"], "no answer from " + closed);
    }
    {
        // An injected transport is never switched off.
        ScopedEnv env(bp::PROBE_ENABLED_ENV, "off");
        // The variable is "off" here, yet the 404 comes back in the reason, so the lambda was
        // called. The switch governs the built-in transport only.
        const Json result = bp::probe(Json::object(), pins, 1.0,
                                      [](const std::string&, const std::string&, double) {
                                          return bp::PostReply{404, ""};
                                      });
        EXPECT_EQ(result["reason"], closed + " answered 404, not a proof");
    }
    ::close(fd);
}

TEST(BoxProbeFailures, AnyTransportFailureIsJustNoAnswer) {
    const Json pins = Json::array({{{"lan_endpoints", {"a:1", "b:1"}}}});
    int calls = 0;
    // The first call throws the transport's own error, the second a std::logic_error that has
    // nothing to do with transport. Neither may leave probe(), and the first must not keep the
    // second candidate from being tried.
    const Json result =
        bp::probe(Json::object(), pins, 1.0,
                  [&calls](const std::string&, const std::string&, double) -> bp::PostReply {
                      if (++calls == 1)
                          throw quillmarsh::netcontext::TransportError("timeout", "slow");
                      throw std::logic_error("anything at all");
                  });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result["verified"], false);
    // The last candidate is named, and neither exception's text reaches the reason.
    EXPECT_EQ(result["reason"], "no answer from b:1");
}
