/*
 * Gives Winsock and POSIX stream sockets one non-blocking interface and reduces their error codes
 * to a few Failure kinds. A connection goes through open_stream(), connect(), wait() for writing
 * and connect_result(); after that send_some() and recv_some() move data, with wait() between
 * attempts that report Retry. When a call fails, last_error() or last_failure() must be read
 * before another system call replaces the code.
 */
#include "utils/net_socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <algorithm>
#include <mutex>

#ifndef MSG_NOSIGNAL
// Zero adds no flag, so the send call still compiles where the platform lacks this one.
#define MSG_NOSIGNAL 0
#endif

namespace quillmarsh::net_socket {
namespace {

#ifdef _WIN32
SOCKET native(Handle socket) {
    return static_cast<SOCKET>(socket);
}

Failure classify_native(int error) {
    switch (error) {
        case 0:
            return Failure::None;
        case WSAEWOULDBLOCK:
        case WSAEINPROGRESS:
        case WSAEINTR:
            return Failure::Retry;
        case WSAETIMEDOUT:
            return Failure::TimedOut;
        case WSAECONNREFUSED:
            return Failure::Refused;
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return Failure::Reset;
        default:
            return Failure::Other;
    }
}

#else
int native(Handle socket) {
    return socket;
}

Failure classify_native(int error) {
    switch (error) {
        case 0:
            return Failure::None;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        // On Linux both names have the same value, and a duplicate case label does not compile.
        case EWOULDBLOCK:
#endif
        case EINPROGRESS:
        case EINTR:
            return Failure::Retry;
        case ETIMEDOUT:
            return Failure::TimedOut;
        case ECONNREFUSED:
            return Failure::Refused;
        case ECONNRESET:
            return Failure::Reset;
        default:
            return Failure::Other;
    }
}
#endif

}  // namespace

void startup() {
#ifdef _WIN32
    // Never undone: sockets may be open on any thread at exit.
    static std::once_flag once;
    // Threads arriving during the first call wait here until WSAStartup has returned.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
#endif
}

int last_error() {
#ifdef _WIN32
    return WSAGetLastError();
#else
    return errno;
#endif
}

Failure classify(int error) {
    return classify_native(error);
}

Failure last_failure() {
    return classify(last_error());
}

std::string error_text(int error) {
#ifdef _WIN32
    wchar_t* words = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
    std::string out;
    // n leaves out the terminating null, so the converted text has none either. System messages
    // end in a full stop and a line break, which are trimmed; the buffer was allocated by
    // FormatMessageW and goes back through LocalFree.
    if (n > 0 && words != nullptr) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(n), nullptr, 0,
                                             nullptr, nullptr);
        out.resize(static_cast<std::size_t>(size > 0 ? size : 0));
        WideCharToMultiByte(CP_UTF8, 0, words, static_cast<int>(n), out.data(), size, nullptr,
                            nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.'))
            out.pop_back();
    }
    if (words != nullptr) LocalFree(words);
    return out.empty() ? "Winsock error " + std::to_string(error) : out;
#else
    return std::strerror(error);
#endif
}

// Reading SO_ERROR also clears it, so a second call may return 0 for the same failure. If the
// query itself fails, its own error is returned.
int pending_error(Handle socket) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) !=
        0)
        return last_error();
    return error;
}

// The caller owns the handle and ends it with close(). On POSIX the flags apply at creation,
// leaving no gap in which another thread's fork and exec could inherit the socket; on Windows
// non-blocking mode is a second step, so its failure must close the socket.
Handle open_stream(int family, int protocol) {
#ifdef _WIN32
    startup();
    const SOCKET s =
        WSASocketW(family, SOCK_STREAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return INVALID;
    u_long on = 1;
    if (ioctlsocket(s, FIONBIO, &on) != 0) {
        closesocket(s);
        return INVALID;
    }
    return static_cast<Handle>(s);
#else
    return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
#endif
}

void close(Handle socket) {
    if (socket == INVALID) return;
#ifdef _WIN32
    closesocket(native(socket));
#else
    ::close(socket);
#endif
}

// False is the usual first answer on a non-blocking socket: if last_failure() is Retry, the
// attempt is under way.
bool connect(Handle socket, const void* address, std::size_t length) {
    return ::connect(native(socket), static_cast<const sockaddr*>(address),
                     static_cast<socklen_t>(length)) == 0;
}

Failure connect_result(Handle socket) {
    // Still connecting is not an answer: the caller waited until writable.
    const Failure f = classify(pending_error(socket));
    return f == Failure::Retry ? Failure::Other : f;
}

// May take fewer bytes than offered, so the caller sends the rest again. Winsock counts in int,
// hence the cap: of 3 GiB, one call takes at most 1 GiB.
long send_some(Handle socket, const char* data, std::size_t size) {
#ifdef _WIN32
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int n = ::send(native(socket), data, chunk, 0);
    return n == SOCKET_ERROR ? -1 : n;
#else
    // Without the flag, writing to a connection the peer has closed raises SIGPIPE, which ends the
    // process by default.
    return ::send(socket, data, size, MSG_NOSIGNAL);
#endif
}

// For a non-zero size, 0 means the peer has finished sending; -1 with Retry means nothing has
// arrived yet.
long recv_some(Handle socket, char* data, std::size_t size) {
#ifdef _WIN32
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int n = ::recv(native(socket), data, chunk, 0);
    return n == SOCKET_ERROR ? -1 : n;
#else
    return ::recv(socket, data, size, 0);
#endif
}

// The result is ignored: without the option, small writes may be delayed, but the connection
// works.
void set_no_delay(Handle socket) {
    int one = 1;
    setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof(one));
}

// Above 0 means ready, 0 timed out, -1 failed. Ready includes a broken socket, so the next call
// must still be checked. Test for above 0, not for 1: select counts a socket found in both sets
// twice.
int wait(Handle socket, Want want, int milliseconds) {
#ifdef _WIN32
    // select rather than WSAPoll, which on older Windows never reports a
    // connection attempt that failed; a failed connect shows in the except set.
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(native(socket), &ready);
    FD_SET(native(socket), &failed);
    // 1500 milliseconds become 1 second and 500000 microseconds.
    timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
    const int rc = want == Want::Read ? ::select(0, &ready, nullptr, &failed, &limit)
                                      : ::select(0, nullptr, &ready, &failed, &limit);
    return rc == SOCKET_ERROR ? -1 : rc;
#else
    pollfd p{socket, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0};
    return ::poll(&p, 1, milliseconds);
#endif
}

}  // namespace quillmarsh::net_socket
