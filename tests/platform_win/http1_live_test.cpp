// The HTTP client over Winsock: a loopback listener of the test's own
// answers a request, and a port nobody listens on is refused rather than
// waited out (a failed connect must be seen, not just a missing answer).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "utils/http1.h"
#include "utils/net_socket.h"

namespace quillmarsh::http1 {
namespace {

using namespace std::chrono_literals;

// A one-client server for these tests. It holds its port from construction to destruction, and it
// must outlive the thread from answer_once(), which uses its socket.
class Listener {
  public:
    Listener() {
        // Winsock has to be started before the first socket call.
        net_socket::startup();
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Zeroed, which leaves the port at 0: the system then picks a free one, so runs do not
        // clash.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        // The steps run in this order and stop at the first failure. getsockname comes last
        // because it reads back the port that bind was given.
        if (socket_ == INVALID_SOCKET ||
            ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(socket_, 1) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { ::closesocket(socket_); }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Takes one client, reads its request head and sends `reply` whole.
    std::thread answer_once(std::string reply) {
        // `reply` is copied into the thread, so the caller's string may go away. The caller has to
        // join.
        return std::thread([this, reply] {
            const SOCKET client = ::accept(socket_, nullptr, nullptr);
            if (client == INVALID_SOCKET) return;
            std::string head;
            char buffer[1024];
            // TCP may deliver the head in pieces, so they are gathered until the blank line
            // appears. A closed or failed connection ends the loop as well.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
            ::shutdown(client, SD_SEND);
            ::closesocket(client);
        });
    }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    int port_ = 0;
};

TEST(Http1OverWinsock, ExchangesWithALoopbackServer) {
    Listener server;
    std::thread served = server.answer_once(
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    Limits limits;
    limits.idle = 5s;
    auto connection = Connection::open(parse_url(server.url("/x")), nullptr, limits);
    connection->write_all("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bool received = false;
    ReadOptions options;
    // Well above the five bytes sent, so the body limit plays no part.
    options.max_body = 1024;
    const Response answer = read_response(*connection, options, received);
    // Joined before the checks: destroying a thread that is still joinable ends the program.
    served.join();
    EXPECT_TRUE(received);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "hello");
}

TEST(Http1OverWinsock, RefusedIsToldApartFromTimedOut) {
    std::string url;
    {
        // The inner block closes the listener at its end, which leaves a port number that was
        // valid a moment ago and has no listener now.
        Listener gone;
        url = gone.url("/");
    }
    Limits limits;
    limits.idle = 10s;
    const auto started = std::chrono::steady_clock::now();
    try {
        Connection::open(parse_url(url), nullptr, limits);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const Error& error) {
        EXPECT_EQ(error.fault(), Fault::Refused);
    }
    // The bound lies below the 10 second idle limit, so a connect that was simply waited out would
    // fail here too.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
}

}  // namespace
}  // namespace quillmarsh::http1
