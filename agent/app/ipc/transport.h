// What the IPC transports share: the peer descriptor the operating system
// vouches for, the routing function a transport hands requests to, and the
// Windows pipe's name and transport seam.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "utils/json.h"

namespace quillmarsh::ipc {

// (pid, uid, gid) as the kernel reported them; -1 in a slot means the platform
// does not supply that value. No descriptor at all means "not authenticated".
struct PeerCredentials {
    std::int64_t pid = -1;
    std::int64_t uid = -1;
    std::int64_t gid = -1;
    bool operator==(const PeerCredentials&) const = default;
};

// Validates and routes one decoded request for an authenticated peer and
// returns the response envelope (IpcServer::dispatch).
using Route = std::function<Json(const Json& request, const std::optional<PeerCredentials>& peer)>;

// The one pipe name; the UI client reads the same constant.
inline constexpr const char* PIPE_NAME = R"(\\.\pipe\quillmarsh-agent)";

// The Windows named-pipe server, seen from IpcServer: started around the
// server's dispatch, stopped once.
class PipeTransport {
  public:
    virtual ~PipeTransport() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

#ifdef _WIN32
// Defined by the Windows pipe transport: a server on PIPE_NAME whose access
// list admits SYSTEM, Administrators and the console user, handing each
// admitted request to `route`.
std::unique_ptr<PipeTransport> make_named_pipe_server(Route route);
#endif

}  // namespace quillmarsh::ipc
