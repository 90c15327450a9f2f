// The HTTP/1.1 reader against replies a hostile or broken server sends,
// served byte for byte from a loopback socket.
#include "utils/http1.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/raw_http_server.h"

namespace quillmarsh::http1 {
namespace {

using quillmarsh::testing::RawHttpServer;
using namespace std::chrono_literals;

// Either fault is set or response holds the answer. When reading throws, the assignment does not
// happen and response keeps its default values.
struct Outcome {
    std::optional<Fault> fault;
    Response response;
    bool received = false;
};

// Sends one request over a new connection and turns an http1 Error into a value, so that a table
// can list faults beside good answers. Other exceptions pass through and fail the test.
Outcome exchange(RawHttpServer& server, const ReadOptions& options) {
    Outcome out;
    try {
        Limits limits;
        // The stalled cases wait out this whole limit, so it is kept short.
        limits.idle = 300ms;
        auto connection = Connection::open(parse_url(server.url("http")), nullptr, limits);
        connection->write_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        out.response = read_response(*connection, options, out.received);
    } catch (const Error& error) {
        out.fault = error.fault();
    }
    return out;
}

// The reusable column follows one idea: a connection may serve again only if the reader knows
// exactly where the answer ended. With both framings chunked wins, giving "ab" and not three
// bytes, but the connection is given up. The same goes for a body that runs to the close, a
// truncated body with bytes still unread, and "x" followed by stray bytes, which would otherwise
// be taken for the start of the next answer.
TEST(Http1Reader, HostileAndEdgeReplies) {
    // Longer than the reader accepts for one line. It is used both with a proper end and without
    // one, so the reader has to give up without waiting for a line break.
    const std::string long_line(9000, 'a');
    std::string many_headers = "HTTP/1.1 200 OK\r\n";
    // Each line is short, about 27 bytes, but 3000 of them come to some 80 KB, so it is the total
    // that goes over the limit.
    for (int i = 0; i < 3000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 0123456789\r\n";
    many_headers += "Content-Length: 0\r\n\r\n";

    // close_after decides how a short reply fails: the same ten-byte promise with four bytes sent
    // is Closed if the server hangs up and TimedOut if it stays silent. A body larger than
    // max_body is TooLarge unless truncate is set, in which case its first max_body bytes are
    // returned. A chunk size too big to be represented is Protocol, not TooLarge. Where a fault is
    // given, the status, body and reusable columns are not looked at.
    const struct Case {
        const char* name;
        std::string reply;
        bool close_after;
        std::uint64_t max_body;
        bool truncate;
        std::optional<Fault> fault;
        int status;
        std::string body;
        bool reusable;
    } cases[] = {
        {"chunked with extensions and trailers",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value\r\nhello\r\n"
         "6 ; x=\"y\"\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         false, 64, false, std::nullopt, 200, "hello world", true},
        {"both framings",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         false, 64, false, std::nullopt, 200, "ab", false},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, 64, false,
         std::nullopt, 200, "ok", true},
        {"interim answer skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false, 64, false,
         std::nullopt, 204, "", true},
        {"redirect returned, not followed",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n",
         false, 64, false, std::nullopt, 302, "", true},
        {"body to the close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, 64, false,
         std::nullopt, 200, "until the end", false},
        {"asked to close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
         true, 64, false, std::nullopt, 200, "x", false},
        {"answer exactly at the cap", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", false, 4,
         false, std::nullopt, 200, "abcd", true},
        {"bytes beyond the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1", false,
         64, false, std::nullopt, 200, "x", false},
        // Announced beyond the cap: refused before a body byte is waited for.
        {"Content-Length over the cap", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
         false, 64, false, Fault::TooLarge, 0, "", false},
        {"Content-Length over the cap, truncated",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, 4, true, std::nullopt,
         200, "0123", false},
        {"chunks over the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n",
         false, 5, false, Fault::TooLarge, 0, "", false},
        {"body to the close over the cap, truncated", "HTTP/1.1 200 OK\r\n\r\n0123456789", true,
         4, true, std::nullopt, 200, "0123", false},
        {"body to the close over the cap", "HTTP/1.1 200 OK\r\n\r\n0123456789", true, 4, false,
         Fault::TooLarge, 0, "", false},
        {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
         false, 64, false, Fault::Protocol, 0, "", false},
        {"chunk size that overflows",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\n", false, 64,
         false, Fault::Protocol, 0, "", false},
        {"chunk longer than its size",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, 64,
         false, Fault::Protocol, 0, "", false},
        {"header line over the cap",
         "HTTP/1.1 200 OK\r\nX-Long: " + long_line + "\r\nContent-Length: 0\r\n\r\n", false, 64,
         false, Fault::Protocol, 0, "", false},
        {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: " + long_line + long_line, false, 64,
         false, Fault::Protocol, 0, "", false},
        {"header block over the cap", many_headers, false, 64, false, Fault::Protocol, 0, "",
         false},
        {"two different lengths",
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 64, false,
         Fault::Protocol, 0, "", false},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", false, 64, false, Fault::Protocol, 0, "", false},
        {"header without a colon", "HTTP/1.1 200 OK\r\nnonsense\r\n\r\n", false, 64, false,
         Fault::Protocol, 0, "", false},
        {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", true, 64, false,
         Fault::Closed, 0, "", false},
        {"closed mid-chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
         64, false, Fault::Closed, 0, "", false},
        {"closed without an answer", "", true, 64, false, Fault::Closed, 0, "", false},
        {"stalled mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false, 64, false,
         Fault::TimedOut, 0, "", false},
        {"stalled before the status line", "", false, 64, false, Fault::TimedOut, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server with a single reply, so bytes or a closed socket left by
        // one case cannot reach the next.
        RawHttpServer server({{c.reply, c.close_after}});
        ReadOptions options;
        options.max_body = c.max_body;
        options.truncate = c.truncate;
        const Outcome out = exchange(server, options);
        EXPECT_EQ(out.fault, c.fault);
        if (c.fault) continue;
        EXPECT_EQ(out.response.status, c.status);
        EXPECT_EQ(out.response.body, c.body);
        EXPECT_EQ(out.response.reusable, c.reusable);
        // The flag is derived, not listed. "0123" with a cap of 4 and truncate set expects true;
        // "abcd" with the same cap but truncate off expects false, as that body simply ends at the
        // cap.
        EXPECT_EQ(out.response.truncated, c.truncate && c.body.size() == c.max_body);
    }
}

TEST(Http1Reader, HeadersAreLowerCasedInOrderAndRedirectsKeepTheirLocation) {
    // The names differ in case and one value has spaces around it. Both x-a headers must survive
    // as separate entries in the order sent, so the expected value is a list of pairs and not a
    // map.
    RawHttpServer server({{"HTTP/1.1 301 Moved\r\nLOCATION: /next\r\nX-A: 1\r\nx-a:  2 \r\n"
                           "Content-Length: 0\r\n\r\n",
                           false}});
    ReadOptions options;
    options.max_body = 16;
    const Outcome out = exchange(server, options);
    ASSERT_FALSE(out.fault);
    EXPECT_EQ(out.response.status, 301);
    EXPECT_EQ(out.response.headers,
              (std::vector<std::pair<std::string, std::string>>{
                  {"location", "/next"}, {"x-a", "1"}, {"x-a", "2"}, {"content-length", "0"}}));
    EXPECT_EQ(server.requests().size(), 1u);  // nothing asked of the new location
}

TEST(Http1Url, AcceptedAndRefusedForms) {
    const struct {
        const char* url;
        bool tls;
        const char* host;
        int port;
        const char* target;
        const char* host_header;
    } good[] = {
        {"https://broker.example.com/v1/x?y=1", true, "broker.example.com", 443, "/v1/x?y=1",
         "broker.example.com"},
        {"http://10.0.0.1:8080", false, "10.0.0.1", 8080, "/", "10.0.0.1:8080"},
        {"https://[::1]:8443/a#frag", true, "::1", 8443, "/a", "[::1]:8443"},
        {"HTTP://[fe80::1]/", false, "fe80::1", 80, "/", "[fe80::1]"},
        {"http://h?q", false, "h", 80, "/?q", "h"},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.url);
        const Url u = parse_url(g.url);
        EXPECT_EQ(u.tls, g.tls);
        EXPECT_EQ(u.host, g.host);
        EXPECT_EQ(u.port, g.port);
        EXPECT_EQ(u.target, g.target);
        EXPECT_EQ(u.host_header, g.host_header);
    }
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. A space or line break in
    // the target has to be refused because the target goes into the request line: "a\r\nX: 1"
    // would otherwise add a header of its own.
    for (const char* bad : {"ftp://h/", "h/path", "https://user:pw@h/", "https://h:0/",
                            "https://h:65536/", "https://h:8x/", "https://[::1/", "https://:443/",
                            "https://h/a b", "https://h/a\r\nX: 1"}) {
        SCOPED_TRACE(bad);
        try {
            parse_url(bad);
            // This does not end the test, so the remaining forms are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error.fault(), Fault::Unsupported);
        }
    }
}

TEST(Http1Connection, RefusedAndUnresolvableAreToldApart) {
    int port = 0;
    {
        // A short-lived server is a way to get a port number that was free a moment ago, so
        // connecting to it should be refused.
        RawHttpServer server({});
        port = server.port();
    }  // nothing listens there now
    Limits limits;
    // The limit covers name lookup as well, which may need longer than a loopback reply.
    limits.idle = 2s;
    try {
        Connection::open(parse_url("http://127.0.0.1:" + std::to_string(port) + "/"), nullptr,
                         limits);
        ADD_FAILURE() << "connected";
    } catch (const Error& error) {
        EXPECT_EQ(error.fault(), Fault::Refused);
    }
    try {
        // The .invalid top-level domain is reserved and is not meant to resolve.
        Connection::open(parse_url("http://name.invalid/"), nullptr, limits);
        ADD_FAILURE() << "connected";
    } catch (const Error& error) {
        // A resolver that cannot answer in time is a time-out, not a wrong name.
        EXPECT_TRUE(error.fault() == Fault::NameNotResolved || error.fault() == Fault::TimedOut);
    }
}

}  // namespace
}  // namespace quillmarsh::http1
