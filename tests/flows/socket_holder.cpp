// A program that opens the sockets named on its command line, says "ready",
// and then holds them (accepting on its listeners, one "accepted" line each)
// until it is killed. Tests start it inside their network namespaces so
// each socket has a known owner.
//
//   socket_holder tcp-listen,ADDR,PORT udp-bind,ADDR,PORT
//                 tcp-connect,ADDR,PORT udp-connect,ADDR,PORT ...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Fills out for IPv4 or IPv6 and sets length to the matching structure's size, which bind and
// connect need. The family is written only after a successful parse; main reads it back as
// ss_family to create the right kind of socket.
bool address(const std::string& text, int port, sockaddr_storage& out, socklen_t& length) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    // Only numeric addresses parse, so no name lookup can happen inside a test's namespace.
    if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        length = sizeof *v6;
        return true;
    }
    return false;
}

// Every call comes before "ready" is printed, so a program that could not open all its sockets
// never claims to be ready.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "socket_holder: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> listeners;
    std::vector<int> held;
    for (int i = 1; i < argc; ++i) {
        const std::string spec = argv[i];
        const auto a = spec.find(','), b = spec.rfind(',');
        if (a == std::string::npos || a == b) fail("bad spec " + spec);
        const std::string kind = spec.substr(0, a), host = spec.substr(a + 1, b - a - 1);
        sockaddr_storage where{};
        socklen_t length = 0;
        if (!address(host, std::atoi(spec.c_str() + b + 1), where, length))
            fail("bad address " + host);
        const bool tcp = kind.rfind("tcp", 0) == 0;
        const int fd = ::socket(where.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (fd < 0) fail("socket");
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Any other kind falls through to connect. For UDP that sends nothing and only fixes the
        // peer.
        if (kind == "tcp-listen" || kind == "udp-bind") {
            // Without this an IPv6 wildcard socket could also claim the IPv4 port, and a second
            // bind there would fail.
            if (where.ss_family == AF_INET6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) fail("bind " + spec);
            if (tcp) {
                if (::listen(fd, 1024) != 0) fail("listen");
                listeners.push_back(fd);
            }
        } else if (::connect(fd, reinterpret_cast<sockaddr*>(&where), length) != 0) {
            fail("connect " + spec);
        }
        held.push_back(fd);
    }
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting test would never see the line.
    std::fflush(stdout);
    if (listeners.empty()) {
        while (true) ::pause();
    }
    std::vector<pollfd> wait;
    for (int fd : listeners) wait.push_back(pollfd{fd, POLLIN, 0});
    while (true) {
        // A failed poll, for instance one interrupted by a signal, is simply tried again.
        if (::poll(wait.data(), wait.size(), -1) < 0) continue;
        for (auto& p : wait) {
            if (!(p.revents & POLLIN)) continue;
            const int fd = ::accept(p.fd, nullptr, nullptr);
            if (fd >= 0) {
                // The accepted socket is never closed, so the connection stays established for the
                // test to observe.
                held.push_back(fd);
                std::printf("accepted\n");
                std::fflush(stdout);
            }
        }
    }
}
