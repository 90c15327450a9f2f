// BrokerClient against the real stand-in over real TLS on loopback.
#include "broker/client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "broker_standin/standin_process.h"

namespace quillmarsh::broker {
namespace {

using quillmarsh::testing::StandinOptions;
using quillmarsh::testing::StandinProcess;

const std::string DEV = "3f6c0a2e-0d4b-4b7e-9f55-1f9a3c1e2d77";
const std::string WG_KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
// A well-formed pin of some other key.
const std::string OTHER_PIN = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

// Runs f and returns a copy of the exception, so a test can check its fields after the throw. A
// class derived from E matches too and is cut down to E in the copy. A different type passes
// through; with no throw, the failure is recorded and logic_error ends the test, as there is no E
// to return.
template <class E, class F>
E expect_throw(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e;
    }
    ADD_FAILURE() << "expected an exception";
    throw std::logic_error("no exception");
}

std::size_t count_path(const Json& requests, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : requests)
        if (r["path"] == path) ++n;
    return n;
}

class BrokerClientTest : public ::testing::Test {
  protected:
    void SetUp() override { standin = std::make_unique<StandinProcess>(standin_options()); }
    virtual StandinOptions standin_options() { return {}; }

    BrokerClientOptions pinned(double timeout = 10.0) {
        BrokerClientOptions o;
        o.verify_tls = true;
        o.ca_file = standin->cert_path().string();
        o.pinned_spki = standin->pin();
        o.timeout_seconds = timeout;
        return o;
    }

    // Enrolled and posture reported, so connect is granted.
    std::unique_ptr<BrokerClient> enrolled(BrokerClientOptions o) {
        auto client = std::make_unique<BrokerClient>(standin->url(), o);
        client->enroll(standin->provisioning_key(), DEV, "linux", WG_KEY, "ana@example.com",
                       std::nullopt, "ana-laptop", "0.1.0");
        client->report_posture(DEV, Json{{"disk_encrypted", true}});
        return client;
    }

    std::unique_ptr<StandinProcess> standin;
};

TEST_F(BrokerClientTest, PinnedClientEnrolsConnectsAndBeats) {
    auto client = enrolled(pinned());
    EXPECT_TRUE(client->has_token());
    auto grant = client->connect(DEV);
    EXPECT_TRUE(grant.grant["connectable"]);
    EXPECT_EQ(grant.grant["sites"][0]["site_id"], "hq");
    EXPECT_FALSE(grant.documents.flow_collection.enabled);
    auto beat = client->heartbeat(DEV);
    EXPECT_EQ(beat.heartbeat.posture_verdict, "pass");

    auto requests = standin->requests();
    // Four entries in order: 0 enrolment, 1 posture, 2 connect, 3 heartbeat. The size is asserted
    // because the indexes below would otherwise reach past the end.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0]["authorized"]);  // enrolment carries no credential
    EXPECT_TRUE(requests[3]["authorized"]);
    EXPECT_EQ(requests[2]["path"], connect_path(DEV));
}

TEST_F(BrokerClientTest, PinMismatchSendsNothingWhetherOrNotTlsIsVerified) {
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        BrokerClientOptions o = pinned();
        o.verify_tls = verify;
        o.pinned_spki = OTHER_PIN;
        // A token is set without enrolling, so connect() does not fail for want of one, and there
        // is a credential whose absence from the error text can be checked.
        o.device_token = "dt-secret-token";
        BrokerClient client(standin->url(), o);
        auto e = expect_throw<BrokerError>([&] { client.connect(DEV); });
        EXPECT_EQ(e.reason(),
                  "Your Quillmarsh cloud presented an unexpected certificate. Not connecting.");
        EXPECT_FALSE(e.status());
        EXPECT_EQ(std::string(e.what()).find("dt-secret-token"), std::string::npos);
    }
    EXPECT_TRUE(standin->requests().empty());

    // The right pin with verification off is accepted: the pin stands alone.
    BrokerClientOptions o = pinned();
    o.verify_tls = false;
    // Without the CA file, the pin is the only thing left that can vouch for the server.
    o.ca_file.reset();
    EXPECT_TRUE(BrokerClient(standin->url(), o).enroll_requirements("unknown-key"));
}

TEST_F(BrokerClientTest, UntrustedCertificateWithoutPinIsUnreachable) {
    BrokerClient client(standin->url());  // verification on, no trust anchor for the stand-in
    auto e = expect_throw<BrokerError>([&] { client.enroll_requirements("k"); });
    // what() carries the technical cause and reason() the sentence for the user, so the two are
    // checked apart. Only a fragment of what() is compared, and the text around it may vary.
    EXPECT_NE(std::string(e.what()).find("broker unreachable: TLS failure"), std::string::npos);
    EXPECT_EQ(e.reason(), "Quillmarsh can't reach your cloud right now. It will keep trying.");
    EXPECT_FALSE(e.status());
    EXPECT_TRUE(standin->requests().empty());
}

TEST_F(BrokerClientTest, BrokerSurfaceMapsStatuses) {
    auto client = enrolled(pinned());
    // Older scripts are deleted first, so each case sees only its own answer and does not depend
    // on how several scripts for one path would be ranked.
    auto script = [&](int status, const std::string& body) {
        standin->admin("DELETE", "/admin/scripts");
        standin->script(Json{{"path", connect_path(DEV)}, {"status", status}, {"body", body}});
    };

    script(401, R"({"detail":"revoked"})");
    expect_throw<DeviceRevoked>([&] { client->connect(DEV); });

    // The detail loses its control characters and is cut to 300. The first part has 19 characters,
    // 17 without the control byte and the tab; with 500 x that makes 517, cut to 300. The first 16
    // read "Disk notencrypte", because the tab is dropped and not turned into a space.
    std::string detail = "Disk\x01 not\tencrypted" + std::string(500, 'x');
    script(403, Json{{"detail", detail}}.dump());
    auto blocked = expect_throw<PostureBlocked>([&] { client->connect(DEV); });
    EXPECT_EQ(blocked.reason().size(), 300u);
    EXPECT_EQ(blocked.reason().substr(0, 16), "Disk notencrypte");

    script(403, "{}");
    EXPECT_EQ(expect_throw<PostureBlocked>([&] { client->connect(DEV); }).reason(),
              "This device doesn't meet your organization's security policy.");

    // A body that is not JSON still yields the status; none of the HTML reaches reason() or
    // what().
    script(500, "<html>oops</html>");
    auto failed = expect_throw<BrokerError>([&] { client->connect(DEV); });
    EXPECT_EQ(failed.status(), 500);
    EXPECT_EQ(failed.reason(), "Quillmarsh's cloud refused that request.");
    EXPECT_STREQ(failed.what(), "broker returned 500");

    script(409, R"({"detail":"superseded"})");
    auto conflict = expect_throw<BrokerError>([&] { client->connect(DEV); });
    EXPECT_EQ(conflict.status(), 409);
    EXPECT_EQ(conflict.reason(), "superseded");

    // A success status does not excuse an unreadable body: the call fails, yet keeps the status
    // 200.
    script(200, "this is not json");
    auto garbage = expect_throw<BrokerError>([&] { client->connect(DEV); });
    EXPECT_EQ(garbage.status(), 200);
    EXPECT_EQ(garbage.reason(), "Quillmarsh got an unexpected reply from your cloud.");

    // A route an older broker lacks, and a policy never set: both a 404 with status.
    standin->admin("DELETE", "/admin/scripts");
    EXPECT_EQ(expect_throw<BrokerError>([&] { client->host_policy(DEV); }).status(), 404);
    standin->script(Json{{"path", enroll_requirements_path()}, {"status", 404}});
    EXPECT_EQ(expect_throw<BrokerError>([&] { client->enroll_requirements("k"); }).status(), 404);

    // A real revocation.
    standin->admin("POST", "/admin/devices/revoke", Json{{"device_id", DEV}});
    expect_throw<DeviceRevoked>([&] { client->heartbeat(DEV); });
}

TEST_F(BrokerClientTest, RedirectIsNotFollowed) {
    auto client = enrolled(pinned());
    standin->script(Json{{"path", connect_path(DEV)},
                         {"status", 302},
                         {"location", standin->url() + heartbeat_path(DEV)},
                         {"body", ""}});
    auto e = expect_throw<BrokerError>([&] { client->connect(DEV); });
    EXPECT_EQ(e.status(), 302);
    EXPECT_EQ(count_path(standin->requests(), heartbeat_path(DEV)), 0u);
}

TEST_F(BrokerClientTest, HungRouteIsBoundedByTheTimeout) {
    auto client = enrolled(pinned(1.0));
    // The route hangs for 60 s, the client gives up after 1 s, and the check allows 15 s: enough
    // room for a slow machine, yet far too little to pass by waiting out the hang.
    standin->script(Json{{"path", heartbeat_path(DEV)}, {"hang_seconds", 60}});
    auto start = std::chrono::steady_clock::now();
    auto e = expect_throw<BrokerError>([&] { client->heartbeat(DEV); });
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(std::string(e.what()), "broker unreachable: timed out");
    EXPECT_LT(waited, std::chrono::seconds(15));
}

TEST_F(BrokerClientTest, DownloadCapsAreExactAndEnforced) {
    BrokerClientOptions o = pinned();
    // Small caps let the limit be tested to the byte: 1024 passes, 1025 does not.
    o.max_artifact_bytes = 1024;
    o.max_signature_bytes = 64;
    auto client = enrolled(o);
    auto offer = [&](std::size_t artifact_size) {
        standin->admin("POST", "/admin/config",
                       Json{{"update",
                             {{"version", "0.2.0"},
                              {"artifact_size", artifact_size},
                              {"signature_base64", "c2lnbmF0dXJl"}}}});
    };
    offer(1024);
    auto bundle = client->fetch_update_bundle(DEV, "0.2.0");
    EXPECT_EQ(bundle.artifact.size(), 1024u);
    EXPECT_EQ(bundle.signature, "signature");
    EXPECT_EQ(bundle.version, "0.2.0");

    offer(1025);
    // The successful download above also asked for the signature, so the log is emptied to make
    // the count below speak of the refused one alone.
    standin->clear_requests();
    auto e = expect_throw<BrokerError>([&] { client->fetch_update_bundle(DEV, "0.2.0"); });
    EXPECT_STREQ(e.what(), "response body exceeds 1024 bytes");
    EXPECT_EQ(e.reason(), "That download was larger than Quillmarsh will accept.");
    // The signature is never asked for once the artifact is refused.
    EXPECT_EQ(count_path(standin->requests(), update_signature_path(DEV)), 0u);

    // A version that could bend the query is refused before anything is sent.
    standin->clear_requests();
    EXPECT_THROW(client->fetch_update_bundle(DEV, "0.2.0&x=1"), ProtocolError);
    EXPECT_TRUE(standin->requests().empty());
}

TEST_F(BrokerClientTest, SubmitPathsForOtherDevicesAreNeverRequested) {
    auto client = enrolled(pinned());
    auto window = standin->admin("POST", "/admin/flow-window",
                                 Json{{"device_id", DEV}, {"window_id", "w-1"}});
    auto beat = client->heartbeat(DEV);
    ASSERT_TRUE(beat.documents.flow_collection.enabled);
    auto ack = client->submit_flows(
        DEV, beat.documents.flow_collection.submit_path,
        build_flow_report("w-1", Json::array({Json{{"remote_ip", "10.0.0.5"}}})));
    EXPECT_EQ(ack["accepted"], 1);

    standin->clear_requests();
    // Four shapes of wrong path: another device's id, a full URL on the right host, a full URL on
    // a foreign host, and a path that starts with this device's prefix but climbs out of it with
    // two dot-dot segments. A check of the prefix alone would let the last one through.
    for (const std::string& bad :
         {std::string("/api/v1/devices/other-device/flows/w-1"),
          standin->url() + "/api/v1/devices/" + DEV + "/flows/w-1",
          "https://evil.example/api/v1/devices/" + DEV + "/flows/w-1",
          "/api/v1/devices/" + DEV + "/flows/../../other-device/flows/w-1"}) {
        EXPECT_THROW(client->submit_flows(DEV, bad, build_flow_report("w-1", Json::array())),
                     ProtocolError)
            << bad;
        EXPECT_THROW(client->submit_log_tail(DEV, bad, Json::object()), ProtocolError) << bad;
    }
    EXPECT_TRUE(standin->requests().empty());

    // A window served for another device's path reads as off, and the client warns.
    standin->admin("POST", "/admin/flow-window",
                   Json{{"device_id", DEV},
                        {"window_id", "w-2"},
                        {"submit_path", "/api/v1/devices/other-device/flows/w-2"}});
    EXPECT_FALSE(client->heartbeat(DEV).documents.flow_collection.enabled);
}

TEST_F(BrokerClientTest, MalformedPolicyStillYieldsTheRestOfTheAnswer) {
    auto client = enrolled(pinned());
    standin->admin("POST", "/admin/config", Json{{"agent_policy", "strict"}});
    auto beat = client->heartbeat(DEV);
    // The policy is left empty and the refusal recorded beside it, while the posture verdict from
    // the same reply stays usable.
    EXPECT_FALSE(beat.documents.agent_policy);
    ASSERT_TRUE(beat.documents.agent_policy_refused);
    EXPECT_EQ(beat.heartbeat.posture_verdict, "pass");
    EXPECT_TRUE(client->connect(DEV).grant["connectable"]);

    standin->admin("POST", "/admin/config", Json{{"agent_policy", {{"kill_switch", "required"}}}});
    auto again = client->heartbeat(DEV);
    ASSERT_TRUE(again.documents.agent_policy);
    // The refusal belongs to one reply: a well-formed policy in the next one clears it.
    EXPECT_FALSE(again.documents.agent_policy_refused);
}

TEST_F(BrokerClientTest, SignInSurfaceRefusalsAreLoginRefused) {
    auto client = enrolled(pinned());
    standin->admin("POST", "/admin/config", Json{{"sign_in", {{"interval", 1}}}});
    auto auth = client->device_authorize("linux", std::string("ana-laptop"));
    EXPECT_EQ(auth.interval, 1);
    EXPECT_EQ(auth.verification_uri, standin->url() + "/device");
    auto sources = client->device_lookup(auth.user_code);
    EXPECT_TRUE(sources[0]["usable"]);

    auto poll = client->device_token(auth.device_code);
    // Not yet approved is an ordinary result and not an exception; the refusals below are what
    // throw.
    EXPECT_TRUE(poll.pending);
    EXPECT_EQ(poll.interval, 1);

    standin->admin("POST", "/admin/sign-in/slow-down", Json{{"user_code", auth.user_code}});
    auto slow = expect_throw<LoginRefused>([&] { client->device_token(auth.device_code); });
    EXPECT_EQ(slow.error(), "slow_down");
    // slow_down adds 5 seconds to the polling interval, as in RFC 8628: 1 + 5 = 6.
    EXPECT_EQ(slow.interval(), 6);
    EXPECT_EQ(slow.status(), 400);

    standin->admin("POST", "/admin/sign-in/approve",
                   Json{{"user_code", auth.user_code}, {"principal", "ana@example.com"}});
    auto granted = client->device_token(auth.device_code);
    ASSERT_FALSE(granted.pending);
    EXPECT_EQ(granted.grant->session.principal, "ana@example.com");
    EXPECT_EQ(granted.grant->enrollment_code_device_uuid, DEV);
    // A device code works once; redeeming it a second time is refused.
    EXPECT_EQ(expect_throw<LoginRefused>([&] { client->device_token(auth.device_code); }).error(),
              "already_consumed");

    auto bound = client->bind_identity(DEV, granted.grant->enrollment_code);
    EXPECT_TRUE(bound.principal_bound);
    // A reference into granted, so granted has to stay alive until the last use below. Refresh
    // comes before revoke because a revoked session can no longer be refreshed, which the step
    // after the revoke shows.
    const auto& token = granted.grant->session.access_token;
    EXPECT_TRUE(client->session_introspect(token));
    EXPECT_EQ(client->session_refresh(token).principal, "ana@example.com");
    EXPECT_EQ(client->session_revoke(token)["revoked"], true);
    auto invalid = expect_throw<LoginRefused>([&] { client->session_refresh(token); });
    EXPECT_EQ(invalid.error(), "session_invalid");
    EXPECT_EQ(invalid.status(), 401);

    auto denied_flow = client->device_authorize("linux", std::nullopt);
    standin->admin("POST", "/admin/sign-in/deny", Json{{"user_code", denied_flow.user_code}});
    EXPECT_EQ(
        expect_throw<LoginRefused>([&] { client->device_token(denied_flow.device_code); }).error(),
        "access_denied");

    // The code "dc" need not exist, since the scripted answer is served for the path. A refusal
    // body that is not JSON gives the error "unspecified" and an empty reason.
    standin->script(Json{{"path", device_token_path()}, {"status", 400}, {"body", "nope"}});
    auto unspecified = expect_throw<LoginRefused>([&] { client->device_token("dc"); });
    EXPECT_EQ(unspecified.error(), "unspecified");
    EXPECT_EQ(unspecified.reason(), "");

    // A revoked device is refused on the sign-in surface as a sign-in refusal.
    standin->admin("POST", "/admin/devices/revoke", Json{{"device_id", DEV}});
    auto revoked =
        expect_throw<LoginRefused>([&] { client->device_authorize("linux", std::nullopt); });
    EXPECT_EQ(revoked.status(), 401);
    EXPECT_EQ(revoked.error(), "invalid_client");
}

TEST_F(BrokerClientTest, VerificationPageOffTheAllowedOriginsIsRefused) {
    auto client = enrolled(pinned());
    standin->admin("POST", "/admin/config",
                   Json{{"sign_in", {{"verification_origin", "https://login.example.org"}}}});
    // The broker names a page on an origin that is neither its own nor listed by the client, so
    // the answer is refused.
    EXPECT_THROW(client->device_authorize("linux", std::nullopt), ProtocolError);

    BrokerClientOptions o = pinned();
    // The blank string and the number are dropped, which leaves the broker's own origin first and
    // the one usable entry after it.
    o.login_portal_origins = Json::array({"  ", 7, "https://login.example.org"});
    BrokerClient with_portal(standin->url() + "//", o);
    EXPECT_EQ(with_portal.base_url(), standin->url());
    EXPECT_EQ(with_portal.login_origins(),
              (std::vector<std::string>{standin->url(), "https://login.example.org"}));
}

TEST_F(BrokerClientTest, SupportBundleIsMultipartAndNeedsRedaction) {
    auto client = enrolled(pinned());
    Json manifest = {{"product", "quillmarsh-agent"}, {"redaction", {{"applied", true}}}};
    auto answer =
        client->upload_support_bundle("quillmarsh-support-1.zip", std::string("PK\x03\x04zip", 7),
                                      {{"manifest", manifest.dump()}});
    EXPECT_EQ(answer["bundle_id"], "bnd-1");
    auto bundle = standin->state()["bundles"][0];
    EXPECT_EQ(bundle["filename"], "quillmarsh-support-1.zip");
    EXPECT_EQ(bundle["content_type"], "application/zip");
    EXPECT_EQ(bundle["size"], 7);

    manifest["redaction"]["applied"] = false;
    auto refused = expect_throw<BrokerError>([&] {
        client->upload_support_bundle("b.zip", "PK", {{"manifest", manifest.dump()}});
    });
    EXPECT_EQ(refused.status(), 422);
}

TEST_F(BrokerClientTest, ConstructionAndCredentialRules) {
    // Thrown by the constructor, so no client for a plain http address comes to exist and no
    // server is needed here.
    EXPECT_EQ(expect_throw<BrokerError>([] { BrokerClient("http://127.0.0.1:1"); }).reason(),
              "Quillmarsh can only talk to its cloud over a secure connection.");
    expect_throw<BrokerError>([] { BrokerClient("HTTPS://127.0.0.1:1"); });

    BrokerClient client(standin->url(), pinned());
    auto e = expect_throw<BrokerError>([&] { client.connect(DEV); });
    EXPECT_STREQ(e.what(), "no device token; enroll first");
    // The line break would end the header and begin another. set_token() takes the value without
    // throwing; the refusal comes when a request is made.
    client.set_token("a\r\nX-Injected: 1");
    EXPECT_THROW(client.connect(DEV), BrokerError);
    EXPECT_TRUE(standin->requests().empty());
}

// A transport that cannot show the peer certificate: with a pin, nothing goes out.
class BlindTransport : public Transport {
  public:
    bool can_pin() const override { return false; }
    // Answers with success and counts, so a request that did slip out would show in sent and not
    // as a transport error.
    HttpResponse send(const HttpRequest&, const TransportSecurity&) override {
        ++sent;
        return {200, "{}"};
    }
    std::atomic<int> sent{0};
};

TEST(BrokerClientTransport, PinWithATransportThatCannotPinSendsNothing) {
    auto transport = std::make_shared<BlindTransport>();
    BrokerClientOptions o;
    o.transport = transport;
    o.pinned_spki = OTHER_PIN;
    // With a token in place, a missing one cannot be what stops the heartbeat. The host is never
    // contacted, since BlindTransport takes the place of the network.
    o.device_token = "t";
    BrokerClient client("https://broker.example.com", o);
    auto e = expect_throw<BrokerError>([&] { client.heartbeat(DEV); });
    EXPECT_EQ(e.reason(),
              "Quillmarsh couldn't verify your cloud's identity, so it didn't connect.");
    EXPECT_EQ(transport->sent, 0);
}

TEST_F(BrokerClientTest, OneClientServesManyThreads) {
    auto client = enrolled(pinned());
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    // Six threads send 5 heartbeats each. Thread 0 swaps the token before its third, after which
    // requests from the other threads may be refused too. So the count has no exact value; thread
    // 0's first two run before the swap, which is enough for more than 0.
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                try {
                    if (i == 2 && t == 0) client->set_token(std::string("dt-x"));
                    client->heartbeat(DEV);
                    ++ok;
                } catch (const AgentError&) {
                }
            }
        });
    // Joined before ok is checked and before close(), so no thread is using the client by then.
    for (auto& th : threads) th.join();
    EXPECT_GT(ok.load(), 0);
    client->close();
}

TEST(BrokerClientPin, SpkiOfTheStandinCertificateMatchesWhatItAnnounces) {
    StandinProcess standin;
    FILE* f = std::fopen(standin.cert_path().c_str(), "re");
    ASSERT_NE(f, nullptr);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    // Closed before the assertion, which returns from the test when the certificate could not be
    // read.
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself; it is copied into bytes before
    // OPENSSL_free releases it.
    int len = i2d_X509(cert, &der);
    X509_free(cert);
    std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    EXPECT_EQ(spki_sha256(bytes), standin.pin());
    EXPECT_THROW(spki_sha256("not a certificate"), std::invalid_argument);
}

}  // namespace
}  // namespace quillmarsh::broker
