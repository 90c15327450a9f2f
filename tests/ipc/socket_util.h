// Raw Unix-socket helpers for the IPC tests: a client that can send anything
// (or nothing) and a listener that answers however a test scripts it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/framing.h"

namespace quillmarsh::ipc::testing {

// sun_path is a fixed array (108 bytes on Linux) and must also hold the terminating zero, so a
// text as long as the array is refused where copying it would overrun. The size + 1 below copies
// that zero.
inline sockaddr_un address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A connected descriptor, closed on destruction.
class RawClient {
  public:
    // Throws when nobody listens on the path, which the stop test uses to show that late callers
    // are turned away.
    explicit RawClient(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(path);
        if (fd_ < 0 ||
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice, and the second close could hit a number reused
    // by another test thread.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // Lent for raw calls such as shutdown; the client still owns and closes it.
    int fd() const { return fd_; }

    // A stream socket may take only part of the data, so the loop goes on from `done`. A peer that
    // has closed gives an exception, not SIGPIPE.
    void send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }

    // Everything until the service closes, or until `limit` passes.
    struct Read {
        std::string bytes;
        // True after an end of stream or a receive error; false means that waiting ended first.
        bool closed = false;
        // Counted from the call of read_all, not from the connect.
        std::chrono::milliseconds elapsed{0};
    };
    Read read_all(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        Read out;
        const auto start = std::chrono::steady_clock::now();
        char buffer[65536];
        for (;;) {
            const auto spent = std::chrono::steady_clock::now() - start;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - spent);
            // The remainder is worked out again each round, so the limit covers the whole call and
            // not each read. Stopping at 0 also matters because poll takes a negative time-out as
            // no time-out.
            if (left.count() <= 0) break;
            pollfd waiting{fd_, POLLIN, 0};
            if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return out;
    }

  private:
    int fd_ = -1;
};

// The frames in a byte stream; throws on a partial one.
inline std::vector<Json> frames_in(const std::string& bytes) {
    // No bytes give an empty list, which is how a close without an answer appears to the tests.
    std::vector<Json> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::uint32_t length = frame_length(bytes.substr(at, HEADER_SIZE));
        if (at + HEADER_SIZE + length > bytes.size()) throw std::runtime_error("partial frame");
        frames.push_back(decode(bytes.substr(at + HEADER_SIZE, length)));
        // Next frame: with a 4-byte header and a 7-byte body, the second one starts at offset 11.
        at += HEADER_SIZE + length;
    }
    return frames;
}

// Listens on a path and hands each accepted connection to a scripted answer,
// one at a time, on its own thread.
class ScriptedListener {
  public:
    using Script = std::function<void(int fd)>;
    // The socket is already listening when the thread starts, so a client may connect as soon as
    // the constructor returns. bind fails if the path exists, so each listener needs a fresh one.
    ScriptedListener(const std::filesystem::path& path, Script script)
        : script_(std::move(script)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = address_of(path);
        if (fd_ < 0 ||
            ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("listen failed");
        thread_ = std::thread([this] {
            for (;;) {
                pollfd waiting{fd_, POLLIN, 0};
                // Waking every 50 ms lets the loop notice `stop_` without a connection to rouse
                // it. A wake by time-out leaves revents at 0 and goes round again.
                if (::poll(&waiting, 1, 50) < 0 || stop_) break;
                if (!(waiting.revents & POLLIN)) continue;
                const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) continue;
                // The script only borrows the descriptor, which is closed as soon as it returns.
                script_(conn);
                ::close(conn);
            }
        });
    }
    ~ScriptedListener() {
        // The join comes before the close, so the thread never polls a closed descriptor. A script
        // still running has to return first, or this waits for it.
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

  private:
    Script script_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads one request frame the way the service does.
inline Json read_request(int fd) {
    auto exact = [fd](std::size_t count) {
        std::string data(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t n = ::recv(fd, data.data() + have, count - have, 0);
            if (n <= 0) throw std::runtime_error("closed");
            have += static_cast<std::size_t>(n);
        }
        return data;
    };
    // Reads from the inside out: the header, the length it holds, then exactly that many bytes. A
    // stream that ends early throws.
    return decode(exact(frame_length(exact(HEADER_SIZE))));
}

inline void write_bytes(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        // Unlike RawClient::send, this gives up quietly when the peer has gone.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Most significant byte first: 1000 becomes 0, 0, 3, 232, as 3 * 256 + 232 = 1000. No cap is
// checked, so a test can announce a length it never sends.
inline std::string header_for(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xFF),
            static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, so a condition that came true during the final sleep still counts. Running
    // out of time only returns false; it does not fail the test by itself.
    return done();
}

}  // namespace quillmarsh::ipc::testing
