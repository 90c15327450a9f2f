// The broker's HTTPS transport against a scripted TLS server on loopback:
// what the wire sees, connection by connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "broker/client.h"
#include "support/raw_http_server.h"
#include "support/test_support.h"

namespace quillmarsh::broker {
namespace {

using quillmarsh::testing::LoopbackCert;
using quillmarsh::testing::RawHttpServer;
using Step = RawHttpServer::Step;

const std::string OTHER_PIN = "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

const std::string OK_KEEP = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class HttpsTransportTest : public ::testing::Test {
  protected:
    HttpsTransportTest() : cert(dir.path() / "cert.pem") {}

    TransportSecurity security() const {
        TransportSecurity s;
        s.verify_tls = true;
        s.ca_file = cert.pem_path().string();
        s.pinned_spki = spki_sha256(cert.der());
        s.timeout_seconds = 5;
        return s;
    }

    static HttpRequest get(const RawHttpServer& server, const std::string& path = "/") {
        HttpRequest r;
        r.method = "GET";
        r.url = server.url("https", path);
        r.headers = {{"Authorization", "Bearer dt-secret"}};
        return r;
    }

    static TransportFailure failure_of(Transport& t, const HttpRequest& r,
                                       const TransportSecurity& s) {
        try {
            t.send(r, s);
        } catch (const TransportFailure& f) {
            return f;
        }
        ADD_FAILURE() << "no failure";
        return TransportFailure(TransportFailure::Kind::Unreachable, "none");
    }

    quillmarsh::testing::TempDir dir;
    LoopbackCert cert;
};

TEST_F(HttpsTransportTest, PinIsCheckedBeforeAnyRequestByte) {
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verification on" : "verification off");
        RawHttpServer server({{OK_KEEP}}, cert.server_context());
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.verify_tls = verify;
        s.pinned_spki = OTHER_PIN;
        const auto f = failure_of(*transport, get(server), s);
        EXPECT_EQ(f.kind(), TransportFailure::Kind::PinMismatch);
        EXPECT_STREQ(f.what(), "pinned key mismatch");
        // The handshake completed, and not one application byte followed it.
        transport.reset();
        ASSERT_TRUE(server.settle());
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(server.bytes_received(), 0u);
    }
    // The same server with the right pin answers: the count above is not an
    // artefact of a server that never reads.
    RawHttpServer server({{OK_KEEP}}, cert.server_context());
    auto transport = make_https_transport();
    EXPECT_EQ(transport->send(get(server), security()).body, "ok");
    EXPECT_GT(server.bytes_received(), 0u);
}

TEST_F(HttpsTransportTest, ConnectionsAreReusedAndTheRequestIsPlain) {
    RawHttpServer server({{OK_KEEP}, {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}},
                         cert.server_context());
    auto transport = make_https_transport();
    EXPECT_EQ(transport->send(get(server, "/a?b=1"), security()).status, 200);
    HttpRequest post = get(server, "/p");
    post.method = "POST";
    post.body = "{\"k\":1}";
    post.headers.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(transport->send(post, security()).status, 302);  // returned, not followed
    EXPECT_EQ(server.accepted(), 1);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "GET /a?b=1 HTTP/1.1");
    EXPECT_NE(requests[0].find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(requests[1].find("\r\nContent-Length: 7\r\n\r\n{\"k\":1}"), std::string::npos);
    for (const auto& r : requests) EXPECT_EQ(r.find("Expect:"), std::string::npos);
}

TEST_F(HttpsTransportTest, ADroppedPooledConnectionIsRetriedOnceOnAFreshOne) {
    // Request 2 arrives on the pooled connection, which the server closes
    // without a word; it goes again on a new connection and is answered.
    RawHttpServer server({{OK_KEEP}, {"", true}, {OK_KEEP}}, cert.server_context());
    auto transport = make_https_transport();
    EXPECT_EQ(transport->send(get(server), security()).body, "ok");
    EXPECT_EQ(transport->send(get(server), security()).body, "ok");
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(HttpsTransportTest, FailuresThatAreNotRetried) {
    const struct {
        const char* name;
        std::vector<Step> steps;
        const char* what;
    } cases[] = {
        // A fresh connection that closes unanswered is the broker's doing.
        {"fresh connection closed", {{"", true}}, "protocol failure"},
        // Part of the answer came back: the broker saw the request.
        {"pooled connection cut mid-answer",
         {{OK_KEEP}, {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\npart", true}},
         "protocol failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpServer server(c.steps, cert.server_context());
        auto transport = make_https_transport();
        if (c.steps.size() > 1) transport->send(get(server), security());
        const auto f = failure_of(*transport, get(server), security());
        EXPECT_EQ(f.kind(), TransportFailure::Kind::Unreachable);
        EXPECT_EQ(std::string(f.what()).rfind(c.what, 0), 0u) << f.what();
        EXPECT_EQ(std::string(f.what()).find("dt-secret"), std::string::npos);
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(server.requests().size(), c.steps.size());
    }
}

TEST_F(HttpsTransportTest, StallCancelAndClose) {
    // A stall mid-body is a time-out.
    {
        RawHttpServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}},
                             cert.server_context());
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.timeout_seconds = 0.3;
        EXPECT_STREQ(failure_of(*transport, get(server), s).what(), "timed out");
    }
    // cancel() ends a request in flight and refuses the next.
    {
        RawHttpServer server({{""}}, cert.server_context());
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.timeout_seconds = 120;
        std::thread canceller([&] {
            while (server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            transport->cancel();
        });
        EXPECT_STREQ(failure_of(*transport, get(server), s).what(), "cancelled");
        canceller.join();
        EXPECT_STREQ(failure_of(*transport, get(server), s).what(), "cancelled");
        EXPECT_EQ(server.requests().size(), 1u);
    }
    // close() drops the idle connection; the next request opens a new one.
    {
        RawHttpServer server({{OK_KEEP}, {OK_KEEP}}, cert.server_context());
        auto transport = make_https_transport();
        transport->send(get(server), security());
        transport->close();
        transport->send(get(server), security());
        EXPECT_EQ(server.accepted(), 2);
    }
}

TEST_F(HttpsTransportTest, MultipartFormOnTheWire) {
    RawHttpServer server({{OK_KEEP}}, cert.server_context());
    auto transport = make_https_transport();
    HttpRequest r = get(server, "/upload");
    r.method = "POST";
    r.headers.emplace_back("Content-Type", "application/json");  // the form's own type wins
    r.multipart = {{"manifest", "{\"a\":1}", "", ""},
                   {"bundle", std::string("PK\x03\x04\r\n--x", 9), "b\"1.zip", "application/zip"}};
    transport->send(r, security());
    const std::string wire = server.requests().at(0);
    const std::string marker = "Content-Type: multipart/form-data; boundary=";
    const auto at = wire.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string boundary = wire.substr(at + marker.size(), wire.find("\r\n", at) - at - marker.size());
    EXPECT_EQ(wire.find("application/json"), std::string::npos);
    const std::string body = wire.substr(wire.find("\r\n\r\n") + 4);
    EXPECT_EQ(body,
              "--" + boundary + "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"a\":1}\r\n" +
                  "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b%221.zip\"\r\n"
                  "Content-Type: application/zip\r\n\r\n" +
                  std::string("PK\x03\x04\r\n--x", 9) + "\r\n--" + boundary + "--\r\n");
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::broker
