// The client's end of the Unix socket: one connection per request, bounded by
// the client's time-out in both directions.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/client.h"
#include "ipc/framing.h"
#include "platform/posix/ipc_socket_server.h"

namespace quillmarsh::ipc {
namespace {

// Owns one socket descriptor; closed whatever happens.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        // A failed ::socket call leaves -1 here, which must not reach close.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same number twice, and by then it could belong to another descriptor.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

[[noreturn]] void raise_os_error(int error) {
    // An expired SO_RCVTIMEO or SO_SNDTIMEO surfaces as EAGAIN or EWOULDBLOCK, or as EINPROGRESS
    // from connect, so these mean a slow service rather than an absent one.
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINPROGRESS)
        throw IpcUnavailable(NO_ANSWER_IN_TIME);
    throw IpcUnavailable(SOCKET_NOT_AVAILABLE);
}

// A stream may deliver a frame in pieces, so this loops until count bytes are in. A count of 0
// returns an empty string without touching the socket.
std::string recv_exact(int fd, std::size_t count) {
    std::string data(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::recv(fd, data.data() + have, count - have, 0);
        if (got == 0) throw IpcUnavailable(CLOSED_MID_FRAME);
        if (got < 0) {
            if (errno == EINTR) continue;
            raise_os_error(errno);
        }
        have += static_cast<std::size_t>(got);
    }
    return data;
}

}  // namespace

std::filesystem::path runtime_dir() {
    const char* value = std::getenv(RUNTIME_DIR_ENV);
    // A variable that is set but empty counts as unset.
    if (value != nullptr && *value != '\0') return std::filesystem::path(value);
    return std::filesystem::path(DEFAULT_RUNTIME_DIR);
}

std::filesystem::path socket_path() {
    return runtime_dir() / SOCKET_NAME;
}

std::string socket_exchange(const std::string& path, std::string_view frame, Seconds timeout) {
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) raise_os_error(errno);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{};
    // tv_usec has to stay below one million, hence the split: 2500000 microseconds become 2 s and
    // 500000 us. A zero timeval would switch the time-out off.
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        raise_os_error(errno);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the terminating NUL needs a byte: with a 108-byte sun_path,
    // 107 characters is the longest path.
    if (path.size() >= sizeof address.sun_path) throw IpcUnavailable(SOCKET_NOT_AVAILABLE);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
           0) {
        if (errno == EINTR) continue;
        // Kept apart from the other failures so that a caller can tell a refused user from a
        // service that is not running.
        if (errno == EACCES || errno == EPERM) throw IpcNotPermitted(SOCKET_PERMISSION_REFUSED);
        raise_os_error(errno);
    }
    while (!frame.empty()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE; otherwise SIGPIPE would by default end the
        // process.
        const ssize_t sent = ::send(socket.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // The service refuses an unadmitted caller before reading its
            // request and closes; its one answer is waiting to be read.
            if (errno == EPIPE || errno == ECONNRESET) break;
            raise_os_error(errno);
        }
        // send may take only part of the frame; the view moves past what went out.
        frame.remove_prefix(static_cast<std::size_t>(sent));
    }
    // The header gives the body's size, and only the body is returned.
    const std::uint32_t length = frame_length(recv_exact(socket.fd(), HEADER_SIZE));
    return recv_exact(socket.fd(), length);
}

std::string platform_exchange(const std::optional<std::string>& endpoint, std::string_view frame,
                              Seconds timeout) {
    return socket_exchange(endpoint ? *endpoint : socket_path().string(), frame, timeout);
}

}  // namespace quillmarsh::ipc
