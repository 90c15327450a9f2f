// Hostile callers of the IPC socket, for the test and the benchmark that run
// them against the real service: connections that send nothing, connections
// that declare the largest frame and send nothing more, and connections that
// send one byte a second. Each kind is kept at its count for as long as the
// flood runs (a connection the service closes is opened again), from one
// thread that never blocks on the socket.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ipc/framing.h"
#include "utils/json.h"

namespace quillmarsh::testing {

using FloodClock = std::chrono::steady_clock;

// A non-blocking connection to `path`, or -1 while the listener's queue is
// full (or nothing listens).
inline int connect_nonblocking(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline std::string frame_header(std::uint32_t length) {
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
    return header;
}

struct FloodCounts {
    int idle = 0;
    int declaring = 0;  // a header declaring MAX_FRAME_BYTES, then nothing
    int dripping = 0;   // a header, then one body byte a second
};

class IpcFlood {
  public:
    IpcFlood(std::filesystem::path socket, FloodCounts counts)
        : socket_(std::move(socket)), counts_(counts) {
        thread_ = std::thread([this] { run(); });
    }
    ~IpcFlood() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : open_) ::close(c.fd);
        open_.clear();
    }
    // Connections open right now, and how many were ever opened.
    int open_now() const { return open_count_.load(); }
    long opened_total() const { return opened_.load(); }

  private:
    enum class Kind { idle, declaring, dripping };
    struct Conn {
        int fd;
        Kind kind;
        FloodClock::time_point next_drip;
    };

    int wanted(Kind kind) const {
        return kind == Kind::idle        ? counts_.idle
               : kind == Kind::declaring ? counts_.declaring
                                         : counts_.dripping;
    }

    bool open_one(Kind kind) {
        const int fd = connect_nonblocking(socket_);
        if (fd < 0) return false;
        if (kind == Kind::declaring) {
            const std::string header = frame_header(ipc::MAX_FRAME_BYTES);
            [[maybe_unused]] auto n = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        } else if (kind == Kind::dripping) {
            const std::string header = frame_header(64);
            [[maybe_unused]] auto n = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        }
        open_.push_back({fd, kind, FloodClock::now() + std::chrono::seconds(1)});
        ++opened_;
        return true;
    }

    void run() {
        std::vector<pollfd> polled;
        while (!stop_) {
            // Connections the service closed are counted out and opened again.
            polled.clear();
            for (const auto& c : open_) polled.push_back({c.fd, POLLIN, 0});
            ::poll(polled.data(), polled.size(), 0);
            for (std::size_t i = 0; i < polled.size(); ++i) {
                if (polled[i].revents == 0) continue;
                char sink[256];
                const ssize_t n = ::recv(open_[i].fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN) || (polled[i].revents & POLLHUP)) {
                    ::close(open_[i].fd);
                    open_[i].fd = -1;
                }
            }
            std::erase_if(open_, [](const Conn& c) { return c.fd < 0; });
            const auto now = FloodClock::now();
            for (auto& c : open_) {
                if (c.kind != Kind::dripping || now < c.next_drip) continue;
                [[maybe_unused]] auto n = ::send(c.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                c.next_drip = now + std::chrono::seconds(1);
            }
            int have[3] = {0, 0, 0};
            for (const auto& c : open_) ++have[static_cast<int>(c.kind)];
            bool queue_full = false;
            for (Kind kind : {Kind::idle, Kind::declaring, Kind::dripping}) {
                while (!queue_full && have[static_cast<int>(kind)] < wanted(kind)) {
                    if (!open_one(kind))
                        queue_full = true;
                    else
                        ++have[static_cast<int>(kind)];
                }
            }
            open_count_ = static_cast<int>(open_.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(queue_full ? 2 : 20));
        }
    }

    std::filesystem::path socket_;
    FloodCounts counts_;
    std::vector<Conn> open_;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_count_{0};
    std::atomic<long> opened_{0};
    std::thread thread_;
};

// One get_status over a fresh connection, answered whole within `limit`?
// Answers the time it took, or none when there was no whole answer in time
// (or the answer was an error such as "busy").
inline std::optional<std::chrono::milliseconds> timed_get_status(
    const std::filesystem::path& socket, std::chrono::milliseconds limit) {
    const auto start = FloodClock::now();
    const auto deadline = start + limit;
    int fd = -1;
    while ((fd = connect_nonblocking(socket)) < 0) {
        if (FloodClock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Json request = Json::object();
    request["method"] = "get_status";
    request["payload"] = Json::object();
    request["session_key"] = nullptr;
    request["request_id"] = "probe";
    const std::string frame = ipc::encode(request);
    std::string got;
    std::size_t sent = 0;
    bool answered = false;
    while (FloodClock::now() < deadline) {
        pollfd p{fd, static_cast<short>(sent < frame.size() ? POLLOUT | POLLIN : POLLIN), 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - FloodClock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
        if (sent < frame.size() && (p.revents & POLLOUT)) {
            const ssize_t n =
                ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) sent += static_cast<std::size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0 && !(n < 0 && errno == EAGAIN)) break;
            if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
            if (got.size() >= 4) {
                const std::uint32_t length = ipc::frame_length(got.substr(0, 4));
                if (got.size() >= 4 + length) {
                    const Json answer = ipc::decode(got.substr(4, length));
                    answered = answer.value("error", Json(nullptr)).is_null();
                    break;
                }
            }
        }
    }
    ::close(fd);
    if (!answered || FloodClock::now() > deadline) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(FloodClock::now() - start);
}

// Figures /proc gives for a process: resident kilobytes, threads, descriptors.
struct ProcessFigures {
    long rss_kb = 0;
    int threads = 0;
    int fds = 0;
};

inline ProcessFigures process_figures(pid_t pid) {
    ProcessFigures figures;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) figures.rss_kb = std::stol(line.substr(6));
        if (line.rfind("Threads:", 0) == 0) figures.threads = std::stoi(line.substr(8));
    }
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++figures.fds;
    return figures;
}

// The descriptor limit a service unit without LimitNOFILE= gets, applied to a
// running process.
inline bool limit_descriptors(pid_t pid, rlim_t soft) {
    rlimit current{};
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &current) != 0) return false;
    rlimit wanted{soft, current.rlim_max};
    return ::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr) == 0;
}

}  // namespace quillmarsh::testing
