// What the IPC transports share: the peer descriptor the operating system
// vouches for, the routing function a transport hands requests to, the
// Windows pipe's name, and the interface the server drives a transport by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// How requests reach the server: a platform's endpoint that authenticates
// each caller through the operating system and hands every whole request,
// with its peer, to the route it was started with.
class ServerTransport {
  public:
    virtual ~ServerTransport() = default;
    // Makes the endpoint and serves in the background; returns at once.
    // Raises when the endpoint cannot be made. Once per object.
    virtual void start(Route route) = 0;
    // Stops accepting, ends connections still sending their request and waits
    // a bounded time for requests being handled. Answers whether none is left
    // running. Never raises.
    virtual bool stop() = 0;
    // Connections whose request has not been answered yet.
    virtual std::size_t active_connections() const = 0;
    // The file the endpoint is, or empty where it is not one.
    virtual std::filesystem::path endpoint_path() const = 0;
};

}  // namespace quillmarsh::ipc
