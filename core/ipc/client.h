// The desktop UI's only way to reach the privileged service: one request per
// connection over the service's Unix socket (the named pipe on Windows).
//
// It holds no credential and reads no key file; the service identifies this
// process from the operating system. Failures are sorted so the UI can tell an
// unreachable service from a fault:
//  - IpcUnavailable: nothing listening, no answer in time, or the connection
//    closed without an answer;
//  - IpcNotPermitted: the operating system refused this account before the
//    service saw it;
//  - AgentError / BrokerError (with the HTTP status): the service's own
//    refusals, carrying its sentence;
//  - anything else (framing errors, unexpected platform errors) propagates
//    unchanged, so a defect never reads as a stopped service.
//
// Calls are synchronous and share no mutable state; any number of threads may
// use one client.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::ipc {

using Seconds = std::chrono::duration<double>;

inline constexpr Seconds DEFAULT_TIMEOUT{10.0};

// Win32 values the pipe exchange uses. This header must come before
// <windows.h>, which defines macros of the same names.
inline constexpr unsigned long GENERIC_READ = 0x80000000ul;
inline constexpr unsigned long GENERIC_WRITE = 0x40000000ul;
inline constexpr unsigned long OPEN_EXISTING = 3;
inline constexpr unsigned long PIPE_READMODE_MESSAGE = 2;
inline constexpr unsigned long ERROR_FILE_NOT_FOUND = 2;
inline constexpr unsigned long ERROR_ACCESS_DENIED = 5;
inline constexpr unsigned long ERROR_PIPE_BUSY = 231;

inline constexpr const char* IPC_UNAVAILABLE_REASON =
    "The Quillmarsh service isn't running. Start it and try again.";
inline constexpr const char* IPC_NOT_PERMITTED_REASON =
    "This account isn't allowed to control Quillmarsh. An administrator needs to add you to the "
    "'quillmarsh-agent' group; sign out and back in once they have.";

inline constexpr const char* NO_ANSWER_IN_TIME = "service did not answer in time";
inline constexpr const char* SOCKET_NOT_AVAILABLE = "service socket not available";
inline constexpr const char* NO_PIPE = "no IPC pipe: the service is not running";
inline constexpr const char* PIPE_STAYED_BUSY = "every IPC pipe instance stayed busy";
inline constexpr const char* PIPE_WAIT_FAILED = "timed out waiting for a free IPC pipe instance";
inline constexpr const char* PIPE_CLOSED_MID_FRAME = "IPC pipe closed mid-frame";
inline constexpr const char* SOCKET_PERMISSION_REFUSED = "connect refused by socket permissions";
inline constexpr const char* PIPE_REFUSED_ACCOUNT = "the IPC pipe refused this account";
inline constexpr const char* PIPE_BINDINGS_MISSING =
    "the Windows IPC transport's bindings are missing from this build, so the window cannot "
    "reach the service here";

class IpcUnavailable : public AgentError {
  public:
    explicit IpcUnavailable(const std::string& message)
        : AgentError(message, IPC_UNAVAILABLE_REASON) {}
    const char* kind() const noexcept override { return "IpcUnavailable"; }
};

class IpcNotPermitted : public AgentError {
  public:
    explicit IpcNotPermitted(const std::string& message)
        : AgentError(message, IPC_NOT_PERMITTED_REASON) {}
    const char* kind() const noexcept override { return "IpcNotPermitted"; }
};

// The Windows pipe name, the same constant the pipe server uses.
std::string pipe_name();

class IpcClient {
  public:
    // `endpoint`: a socket path on Linux and macOS, the pipe name on Windows;
    // none means the platform default (socket_path() / pipe_name()).
    explicit IpcClient(std::optional<std::string> endpoint = std::nullopt,
                       Seconds timeout = DEFAULT_TIMEOUT);

    // Calls one method and returns its result (null when the answer has none).
    // A timeout of none or zero means the client's default.
    Json request(std::string_view method, const Json& payload = Json::object(),
                 std::optional<Seconds> timeout = std::nullopt) const;

    const std::optional<std::string>& endpoint() const { return endpoint_; }
    Seconds timeout() const { return timeout_; }

  private:
    std::optional<std::string> endpoint_;
    Seconds timeout_;
};

// The pieces of request, exposed for tests.

// A fresh random (version 4) UUID in canonical lower-case text.
std::string new_request_id();

// The response's result, or the service's refusal raised as AgentError (or
// BrokerError when an integer status came with it).
Json result_or_raise(const Json& response);

// One exchange with the service over this platform's transport: the Unix
// socket at `endpoint` (else socket_path()), or the Windows pipe named
// `endpoint` (else pipe_name()). Defined by the platform layer.
std::string platform_exchange(const std::optional<std::string>& endpoint, std::string_view frame,
                              Seconds timeout);

// One exchange over a Unix socket: sends `frame`, returns the response body.
// POSIX systems only.
std::string socket_exchange(const std::string& path, std::string_view frame, Seconds timeout);

// One exchange over the Windows pipe. Windows only.
std::string pipe_exchange(const std::string& name, std::string_view frame, Seconds timeout);

}  // namespace quillmarsh::ipc
