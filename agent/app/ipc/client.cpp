/*
 * Sends one request per connection to the local service and turns the reply into a value or an
 * exception. IpcClient::request chooses the wait, encodes the request under a fresh id and passes
 * the frame to socket_exchange, or to the named pipe on Windows. The reply body is then decoded
 * and judged by result_or_raise. Trouble with the socket surfaces as IpcUnavailable or
 * IpcNotPermitted, while a refusal by the service surfaces as AgentError or BrokerError.
 */
#include "ipc/client.h"

#include "ipc/contract.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "ipc/framing.h"
#include "ipc/server.h"
#include "ipc/transport.h"

namespace quillmarsh::ipc {
namespace {

#ifndef _WIN32

// Owns one socket descriptor; closed whatever happens.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// On a blocking socket with a send or receive time-out, an expired wait is reported as EAGAIN, or
// EINPROGRESS from connect; these mean a slow service, not an absent one.
[[noreturn]] void raise_os_error(int error) {
    if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINPROGRESS)
        throw IpcUnavailable(NO_ANSWER_IN_TIME);
    throw IpcUnavailable(SOCKET_NOT_AVAILABLE);
}

// A stream socket may deliver fewer bytes than asked for, so this reads on until it has them all.
// A count of 0 returns an empty string without touching the socket.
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

#endif

}  // namespace

std::string pipe_name() {
    return PIPE_NAME;
}

// Makes a random (version 4) UUID in text form. The generator is per thread, so no lock is needed.
std::string new_request_id() {
    static thread_local std::mt19937_64 generator([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t word = generator();
        std::memcpy(bytes + i, &word, 8);
    }
    // These two lines set the version and variant bits: a byte 0xAB here becomes 0x4B, and 0xFF in
    // byte 8 becomes 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 32 digits and 4 dashes,
        // the 36 reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0xF];
    }
    return text;
}

Json result_or_raise(const Json& response) {
    const Json error = response.is_object() ? response.value("error", Json(nullptr)) : Json();
    // An error that is not text (true, a number, a map) is no answer a service
    // of ours gives: it is never read as success.
    if (!error.is_null() && !error.is_string())
        throw AgentError("ipc error: malformed error field", UNEXPLAINED_REASON);
    // A failure is exactly an error that is a non-empty text.
    if (error.is_string() && !error.get_ref<const std::string&>().empty()) {
        const Json reason = response.value("reason", Json(nullptr));
        // Stands in when the reason is missing, not text or only white space, so the user always
        // gets a sentence.
        std::string sentence = UNEXPLAINED_REASON;
        if (reason.is_string()) {
            const std::string& text = reason.get_ref<const std::string&>();
            if (text.find_first_not_of(" \t\n\r\v\f") != std::string::npos) sentence = text;
        }
        const std::string message = "ipc error: " + error.get<std::string>();
        const Json status = response.value("status", Json(nullptr));
        // The service fills in a status for broker errors and for refused logins alike; both
        // therefore arrive here as BrokerError.
        if (status.is_number_integer())
            throw BrokerError(message, sentence, static_cast<int>(status.get<std::int64_t>()));
        throw AgentError(message, sentence);
    }
    // An empty error text counts as success, and a reply without a result yields null.
    return response.value("result", Json(nullptr));
}

std::string socket_exchange(const std::string& path, std::string_view frame, Seconds timeout) {
#ifdef _WIN32
    (void)path;
    (void)frame;
    (void)timeout;
    throw IpcUnavailable(SOCKET_NOT_AVAILABLE);
#else
    Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd() < 0) raise_os_error(errno);
    // Set before connect, so the limit covers connecting as well. It bounds each call separately,
    // not the exchange as a whole. A wait of 2.5 s is 2500000 microseconds, split into 2 s and
    // 500000.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(micros / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        raise_os_error(errno);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that exactly fills sun_path is already
    // too long; the copy below includes that zero.
    if (path.size() >= sizeof address.sun_path) throw IpcUnavailable(SOCKET_NOT_AVAILABLE);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
           0) {
        if (errno == EINTR) continue;
        if (errno == EACCES || errno == EPERM) throw IpcNotPermitted(SOCKET_PERMISSION_REFUSED);
        raise_os_error(errno);
    }
    while (!frame.empty()) {
        // send may take only part of the frame, and the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into EPIPE, where SIGPIPE would end the process.
        const ssize_t sent = ::send(socket.fd(), frame.data(), frame.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            // The service refuses an unadmitted caller before reading its
            // request and closes; its one answer is waiting to be read.
            if (errno == EPIPE || errno == ECONNRESET) break;
            raise_os_error(errno);
        }
        frame.remove_prefix(static_cast<std::size_t>(sent));
    }
    const std::uint32_t length = frame_length(recv_exact(socket.fd(), HEADER_SIZE));
    return recv_exact(socket.fd(), length);
#endif
}

IpcClient::IpcClient(std::optional<std::string> endpoint, Seconds timeout)
    : endpoint_(std::move(endpoint)), timeout_(timeout) {}

// A positive timeout from the caller wins, even when it is shorter; zero or less counts as not
// given. Otherwise the longer of the client's default and the contract's wait applies: for
// "connect" (90 s), a default of 5 s gives 90 and a default of 120 s stays 120.
Json IpcClient::request(std::string_view method, const Json& payload,
                        std::optional<Seconds> timeout) const {
    Seconds wait = timeout_;
    if (timeout && timeout->count() > 0) {
        wait = *timeout;
    } else if (const auto longer = contract::client_timeout(method)) {
        // A self-check or an upload may honestly take longer than the default.
        wait = std::max(timeout_, Seconds(*longer));
    }
    // Over the cap this fails here, before any connection is made.
    const std::string frame =
        encode(build_request(method, payload, nullptr, Json(new_request_id())));
#ifdef _WIN32
    const std::string body = pipe_exchange(endpoint_ ? *endpoint_ : pipe_name(), frame, wait);
#else
    const std::string body =
        socket_exchange(endpoint_ ? *endpoint_ : socket_path().string(), frame, wait);
#endif
    return result_or_raise(decode(body));
}

}  // namespace quillmarsh::ipc
