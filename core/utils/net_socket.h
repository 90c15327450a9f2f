// The few socket calls the HTTP client makes, on POSIX sockets and on
// Winsock alike. Every socket made here is non-blocking and is not handed to
// child processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmarsh::net_socket {

#ifdef _WIN32
// A Winsock SOCKET, kept out of this header with <winsock2.h>.
using Handle = std::uintptr_t;
inline constexpr Handle INVALID = ~static_cast<Handle>(0);
#else
using Handle = int;
inline constexpr Handle INVALID = -1;
#endif

// What a failed call left behind, by meaning rather than by errno or
// WSAGetLastError value, which differ between the two.
enum class Failure { None, Retry, TimedOut, Refused, Reset, Other };

// Readies the socket library before the first name lookup or socket
// (Winsock on Windows, for the life of the process; nothing elsewhere).
void startup();

// A socket of the address family and protocol given (SOCK_STREAM), or
// INVALID with last_failure() set.
Handle open_stream(int family, int protocol);
void close(Handle socket);

// Starts connecting; true when connected at once. False with Retry: still
// connecting, wait until writable and read connect_result().
bool connect(Handle socket, const void* address, std::size_t length);
Failure connect_result(Handle socket);

// Bytes sent or received, or -1 with last_failure(). A send never raises
// SIGPIPE.
long send_some(Handle socket, const char* data, std::size_t size);
long recv_some(Handle socket, char* data, std::size_t size);

void set_no_delay(Handle socket);

enum class Want { Read, Write };
// 1 when ready, 0 when the time ran out, -1 with last_failure() (Retry for an
// interrupted wait).
int wait(Handle socket, Want want, int milliseconds);

Failure last_failure();
// The same as the system's own number (errno, WSAGetLastError) and its words.
int last_error();
Failure classify(int error);
std::string error_text(int error);
// The error a finished connection attempt left on the socket (0: connected).
int pending_error(Handle socket);

}  // namespace quillmarsh::net_socket
