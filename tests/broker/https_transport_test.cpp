// The broker's HTTPS transport against a scripted TLS server on loopback:
// what the wire sees, connection by connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "broker/client.h"
#include "support/connect_proxy.h"
#include "support/raw_http_server.h"
#include "support/test_support.h"
#include "utils/http1.h"

namespace quillmarsh::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillmarsh::testing::ConnectProxy;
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
    RawHttpServer server(
        {{OK_KEEP}, {"HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"}},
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
            while (server.requests().empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    const std::string boundary =
        wire.substr(at + marker.size(), wire.find("\r\n", at) - at - marker.size());
    EXPECT_EQ(wire.find("application/json"), std::string::npos);
    const std::string body = wire.substr(wire.find("\r\n\r\n") + 4);
    EXPECT_EQ(body,
              "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n{\"a\":1}\r\n" +
                  "--" + boundary +
                  "\r\nContent-Disposition: form-data; name=\"bundle\"; filename=\"b%221.zip\"\r\n"
                  "Content-Type: application/zip\r\n\r\n" +
                  std::string("PK\x03\x04\r\n--x", 9) + "\r\n--" + boundary + "--\r\n");
    EXPECT_NE(wire.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
}

}  // namespace
}  // namespace quillmarsh::broker

namespace quillmarsh::broker {
namespace {

// A listener on `ip`:`port` whose queue is full: a connect to it gets no
// answer at all, like an address whose packets are dropped.
class DeadAddress {
  public:
    DeadAddress(const char* ip, int port) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, ip, &addr.sin6_addr);
        listen_fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 0) != 0)
            throw std::runtime_error("dead address");
        filler_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    ~DeadAddress() {
        ::close(filler_);
        ::close(listen_fd_);
    }

  private:
    int listen_fd_ = -1, filler_ = -1;
};

// Whole-request deadlines: answers that trickle in end with the timeout from
// the start of the request, unless the request is a download, which gets the
// time its announced size takes at the slowest rate allowed.
TEST_F(HttpsTransportTest, EveryRequestEndsWithinItsDeadline) {
    const std::string body20 =
        "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'b');
    std::string continues;
    for (int i = 0; i < 40; ++i) continues += "HTTP/1.1 100 Continue\r\n\r\n";
    const struct Row {
        const char* name;
        Step step;
        double timeout;
        std::uint64_t download_rate;  // 0: not a download
        bool answered;
    } rows[] = {
        {"a byte every 100 ms", {body20, false, 1, 100ms}, 0.6, 0, false},
        {"100 Continue every 100 ms", {continues + OK_KEEP, false, 25, 100ms}, 0.6, 0, false},
        // 58 bytes at 20 a second take 2.9 s: past a 2.5 s timeout, but a
        // download announcing 20 bytes at 10 a second has 2 s more.
        {"a slow body", {body20, false, 2, 100ms}, 2.5, 0, false},
        {"a download's slow body", {body20, false, 2, 100ms}, 2.5, 10, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawHttpServer server({row.step}, cert.server_context());
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.timeout_seconds = row.timeout;
        HttpRequest request = get(server);
        request.min_bytes_per_second = row.download_rate;
        const auto started = std::chrono::steady_clock::now();
        if (row.answered) {
            EXPECT_EQ(transport->send(request, s).body, std::string(20, 'b'));
        } else {
            EXPECT_STREQ(failure_of(*transport, request, s).what(), "timed out");
            EXPECT_LT(std::chrono::steady_clock::now() - started,
                      std::chrono::duration<double>(row.timeout + 0.8));
        }
    }
}

// A body without a length ends at the close; over TLS only close_notify is
// that end. A bare FIN or a reset mid-body is a cut answer.
TEST_F(HttpsTransportTest, ATruncatedBodyIsAFailure) {
    const std::string unframed = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"grant\": {\"id";
    {
        RawHttpServer server({{unframed, true}}, cert.server_context());
        auto transport = make_https_transport();
        const auto f = failure_of(*transport, get(server), security());
        EXPECT_EQ(f.kind(), TransportFailure::Kind::Unreachable);
        EXPECT_EQ(std::string(f.what()).rfind("protocol failure", 0), 0u) << f.what();
    }
    Step clean{unframed, true};
    clean.close_notify = true;
    RawHttpServer server({clean}, cert.server_context());
    auto transport = make_https_transport();
    EXPECT_EQ(transport->send(get(server), security()).body, "{\"grant\": {\"id");
}

// A POST whose pooled connection closes before any answer byte may have been
// acted on: it fails rather than going again (a GET is sent again, above).
TEST_F(HttpsTransportTest, APostOnAPooledConnectionThatClosesIsNotReplayed) {
    RawHttpServer server({{OK_KEEP}, {"", true}, {OK_KEEP}}, cert.server_context());
    auto transport = make_https_transport();
    EXPECT_EQ(transport->send(get(server), security()).body, "ok");
    HttpRequest post = get(server, "/flows");
    post.method = "POST";
    post.body = "{\"flows\":[]}";
    const auto f = failure_of(*transport, post, security());
    EXPECT_EQ(f.kind(), TransportFailure::Kind::Unreachable);
    ASSERT_TRUE(server.settle());
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.accepted(), 1);
}

// A name whose first address swallows every packet: the next address gets
// its own share of the time and the request is answered well within it.
TEST_F(HttpsTransportTest, ADeadFirstAddressFallsBackToTheNext) {
    RawHttpServer server({{OK_KEEP}}, cert.server_context());
    DeadAddress dead("::1", server.port());
    http1::hold_host("broker.test", {{"::1", "127.0.0.1"}, {}});
    auto transport = make_https_transport();
    TransportSecurity s = security();
    s.verify_tls = false;  // the certificate names 127.0.0.1; the pin still holds
    s.timeout_seconds = 3;
    HttpRequest request = get(server);
    request.url = "https://broker.test:" + std::to_string(server.port()) + "/";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(transport->send(request, s).body, "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    http1::hold_host("broker.test", {});
}

// Through an HTTP proxy: one CONNECT to the broker's host and port, TLS end to
// end inside it, and the pin checked on the broker's own key before a byte of
// the request, exactly as without the proxy. A proxy that refuses is a failure
// of its own.
TEST_F(HttpsTransportTest, AConnectProxyTunnelsWithThePinStillChecked) {
    {
        RawHttpServer server({{OK_KEEP}, {OK_KEEP}}, cert.server_context());
        ConnectProxy proxy;
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.proxy = proxy.url();
        EXPECT_EQ(transport->send(get(server), s).body, "ok");
        EXPECT_EQ(transport->send(get(server), s).body, "ok");  // pooled, still tunnelled
        EXPECT_EQ(proxy.connect_lines(),
                  std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(server.port()) +
                                           " HTTP/1.1"});
        EXPECT_EQ(server.accepted(), 1);
    }
    {
        RawHttpServer server({{OK_KEEP}}, cert.server_context());
        ConnectProxy proxy;
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.proxy = proxy.url();
        s.pinned_spki = OTHER_PIN;
        EXPECT_EQ(failure_of(*transport, get(server), s).kind(),
                  TransportFailure::Kind::PinMismatch);
        transport.reset();
        ASSERT_TRUE(server.settle());
        EXPECT_EQ(server.bytes_received(), 0u);
    }
    {
        RawHttpServer server({{OK_KEEP}}, cert.server_context());
        ConnectProxy proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        auto transport = make_https_transport();
        TransportSecurity s = security();
        s.proxy = proxy.url();
        EXPECT_STREQ(failure_of(*transport, get(server), s).what(),
                     "the proxy refused the tunnel (status 403)");
        EXPECT_EQ(server.accepted(), 0);
    }
}

// Debian's tinyproxy, as a company proxy: tunnels only to the port its
// configuration allows, and the pin is still checked on the broker's own key
// through it. Skipped where tinyproxy is not installed (QM_TINYPROXY names
// another binary).
TEST_F(HttpsTransportTest, ThroughDebiansTinyproxy) {
    std::string binary = "/usr/bin/tinyproxy";
    if (const char* other = std::getenv("QM_TINYPROXY")) binary = other;
    if (::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << "tinyproxy is not installed";
    RawHttpServer server({{OK_KEEP}, {OK_KEEP}}, cert.server_context());
    // A port nothing listens on now, for the proxy.
    int proxy_port = 0;
    {
        RawHttpServer probe({});
        proxy_port = probe.port();
    }
    const fs::path conf = dir.path() / "tinyproxy.conf";
    quillmarsh::testing::write_text(
        conf, "Port " + std::to_string(proxy_port) +
                  "\nListen 127.0.0.1\nTimeout 30\nMaxClients 8\nAllow 127.0.0.1\n"
                  "ConnectPort " +
                  std::to_string(server.port()) + "\nLogLevel Critical\n");
    const pid_t proxy = quillmarsh::testing::spawn_process(
        binary, {"-d", "-c", conf.string()}, {"PATH=/usr/bin:/bin"}, "/dev/null",
        dir.path() / "tinyproxy.out", dir.path() / "tinyproxy.err");
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGTERM);
            quillmarsh::testing::wait_exit(pid, std::chrono::seconds(5));
        }
    } stop{proxy};
    TransportSecurity s = security();
    s.proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
    auto transport = make_https_transport();
    // Up once it answers.
    std::optional<std::string> body;
    const auto up_by = std::chrono::steady_clock::now() + 10s;
    while (!body && std::chrono::steady_clock::now() < up_by) {
        try {
            body = transport->send(get(server), s).body;
        } catch (const TransportFailure&) {
            std::this_thread::sleep_for(50ms);
        }
    }
    EXPECT_EQ(body, "ok");
    transport->close();  // the scripted server serves one connection at a time

    // A wrong pin through the same proxy: refused after the handshake, not a
    // byte of the request sent.
    const std::size_t bytes_before = server.bytes_received();
    TransportSecurity wrong = s;
    wrong.pinned_spki = OTHER_PIN;
    EXPECT_EQ(failure_of(*make_https_transport(), get(server), wrong).kind(),
              TransportFailure::Kind::PinMismatch);
    ASSERT_TRUE(server.settle());
    EXPECT_EQ(server.bytes_received(), bytes_before);

    // A port the proxy's configuration does not allow: the proxy refuses.
    HttpRequest elsewhere = get(server);
    elsewhere.url = "https://127.0.0.1:1/";
    EXPECT_EQ(std::string(failure_of(*transport, elsewhere, s).what())
                  .rfind("the proxy refused the tunnel (status 403)", 0),
              0u);
}

}  // namespace
}  // namespace quillmarsh::broker
