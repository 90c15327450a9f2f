// A small HTTP proxy on loopback that tunnels with CONNECT, as a company
// proxy does: it reads the CONNECT line, opens the named loopback port,
// answers, then relays bytes both ways without looking at them. It can be
// told to refuse instead. Records every CONNECT line it was sent.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quillmarsh::testing {

// Runs the proxy on one background thread that the constructor starts and the destructor joins.
// serve() accepts a client and hands it to tunnel(), which keeps it until that connection ends, so
// tunnels run one at a time and further clients wait in the listen backlog. Callers and the thread
// share lines_ under mutex_, and stop_ tells the loops to finish.
class ConnectProxy {
  public:
    // `refusal`: when not empty, the whole answer sent instead of tunnelling.
    explicit ConnectProxy(std::string refusal = "") : refusal_(std::move(refusal)) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        // The port in addr is still 0, so bind lets the kernel pick a free one, and getsockname
        // writes the chosen port back into addr.
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_fd_, 8) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ConnectProxy() {
        // The flag must be set before the join, or serve() would keep looping; the listening
        // socket is closed only once the thread no longer polls it.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> connect_lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

  private:
    bool readable(int fd, int ms = 50) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void serve() {
        while (!stop_) {
            if (!readable(listen_fd_)) continue;
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            tunnel(client);
            ::close(client);
        }
    }

    void tunnel(int client) {
        std::string head;
        char c;
        // Reading one byte at a time stops exactly at the blank line, so anything the client sent
        // after it stays in the socket for the relay loop.
        while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
            if (!readable(client)) continue;
            if (::recv(client, &c, 1, 0) != 1) return;
            head += c;
        }
        const std::string line = head.substr(0, head.find("\r\n"));
        {
            // Recorded before the refusal and the target check, so CONNECT lines that get no
            // tunnel are listed too.
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
        }
        if (!refusal_.empty()) {
            ::send(client, refusal_.data(), refusal_.size(), MSG_NOSIGNAL);
            return;
        }
        // "CONNECT 127.0.0.1:PORT HTTP/1.1": only loopback targets are opened.
        const auto colon = line.rfind(':');
        const auto space = line.rfind(' ');
        if (line.rfind("CONNECT 127.0.0.1:", 0) != 0 || colon == std::string::npos) return;
        const int port = std::stoi(line.substr(colon + 1, space - colon - 1));
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(upstream);
            return;
        }
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
        char buffer[16384];
        while (!stop_) {
            pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool ended = false;
            for (int i = 0; i < 2; ++i) {
                // A hang-up or error also sets revents, though only POLLIN was asked for; recv
                // then returns 0 or less and the tunnel ends.
                if (p[i].revents == 0) continue;
                const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                ::send(p[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (ended) break;
        }
        ::close(upstream);
    }

    std::string refusal_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

}  // namespace quillmarsh::testing
