// The service's only inbound endpoint: requests routed to the method table,
// over the platform's transport (a Unix domain stream socket in the runtime
// directory, the named pipe on Windows), with the caller identified by the
// operating system, never by anything the caller says.
//
// Authentication is the transport's job, routing is this server's: dispatch
// refuses a request that arrives without a peer descriptor, so a transport
// that forgets to authenticate fails closed. Once stop() begins, a request a
// transport still hands over is answered "refused" (SERVICE_STOPPING) rather
// than run. The transports live in the platform layer
// (platform/posix/ipc_socket_server.h, platform/windows/ipc_pipe_server.h);
// handlers rely on the controller's own locking.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ipc/transport.h"
#include "utils/json.h"

namespace quillmarsh::ipc {

inline constexpr const char* SOCKET_NAME = "agent.sock";
inline constexpr const char* IPC_GROUP = "quillmarsh-agent";
inline constexpr unsigned SOCKET_MODE_GROUP = 0660;
inline constexpr unsigned SOCKET_MODE_PRIVATE = 0600;
inline constexpr int LISTEN_BACKLOG = 8;
// One deadline per connection, from accept to the whole request; the answer
// gets as long again from the moment it is ready.
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{10000};
// Requests being handled at once; one more is answered "busy" and closed.
inline constexpr std::size_t MAX_CONNECTIONS = 32;
// Connections still sending their request, held by the one reader thread at
// the cost of a descriptor and the bytes received; when full, the oldest is
// dropped for the newcomer.
inline constexpr std::size_t MAX_WAITING_CONNECTIONS = 256;
// Request bytes received and not yet decoded across the whole server: room
// for one frame at the cap and then some. A connection that would go over it
// is dropped.
inline constexpr std::size_t MAX_BYTES_IN_FLIGHT = 16u << 20;
// Connections taken per wake-up, so that reading keeps pace with accepting.
inline constexpr int ACCEPT_BATCH = 64;
// A failing accept (out of descriptors or memory) is retried after a pause
// that doubles up to the cap; the endpoint never gives up.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MIN{50};
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1000};
inline constexpr std::chrono::milliseconds STOP_JOIN{2000};
// How long a connection thread waits for the next connection before it ends,
// and how many may wait at once: a UI polling status once a second keeps one
// thread rather than starting one per poll.
inline constexpr std::chrono::milliseconds WORKER_LINGER{60000};
inline constexpr std::size_t MAX_IDLE_WORKERS = 4;
// How long stop() waits for requests already being handled.
inline constexpr std::chrono::milliseconds STOP_DRAIN{5000};
inline constexpr const char* SERVICE_STOPPING =
    "Quillmarsh is shutting down on this device. Try again once it is back.";
inline constexpr const char* SERVICE_BUSY =
    "Quillmarsh is busy with other requests on this device. Try again in a moment.";
inline constexpr std::size_t MAX_REASON_CHARS = 300;

// The admission rule. Pure.
bool peer_is_authorized(std::optional<std::int64_t> peer_uid, std::int64_t service_uid,
                        const std::set<std::int64_t>& group_uids);

// A reason made safe for the wire and the screen: not a text gives null;
// characters below 32 and 127 removed, the first 300 characters kept, white
// space trimmed, null when nothing is left.
Json clean_reason(const Json& reason);

using Handler = std::function<Json(const Json& payload)>;
using HandlerTable = std::map<std::string, Handler>;

// What the platform's transport is made with. The Windows pipe takes none of
// it: its access list is its admission rule.
struct IpcServerOptions {
    // Overrides socket_path().
    std::optional<std::filesystem::path> socket_path;
    std::string group = IPC_GROUP;
    // Replaces the admission rule when given; receives the peer uid or none.
    std::function<bool(std::optional<std::int64_t>)> authoriser;
    // The whole request must arrive this long after accept, and the whole
    // answer within as long again; tests shorten it.
    std::chrono::milliseconds connection_timeout = CONNECTION_TIMEOUT;
    // Bounds stop()'s wait for requests being handled.
    std::chrono::milliseconds stop_drain = STOP_DRAIN;
};

// This platform's transport, made from `options`: defined by the platform
// layer, so that this core names no operating system.
std::unique_ptr<ServerTransport> make_platform_transport(const IpcServerOptions& options);

class IpcServer {
  public:
    // Over this platform's transport.
    explicit IpcServer(HandlerTable handlers, IpcServerOptions options = {});
    // Over the transport given (a fake in tests).
    IpcServer(HandlerTable handlers, std::unique_ptr<ServerTransport> transport);
    // Stops the server when it is still running.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Starts the transport, which serves in the background; returns at once.
    // Raises when the endpoint cannot be made (the run loop sees it). Once per
    // object.
    void start();
    // Refuses requests not yet routed ("refused", SERVICE_STOPPING) and stops
    // the transport, which stops accepting, ends every connection still
    // sending its request and waits a bounded time for handlers already
    // running. Answers whether none is left running.
    bool stop();

    // Validates and routes one decoded request; the answer never raises.
    Json dispatch(const Json& request, const std::optional<PeerCredentials>& peer) const;

    // The socket file this server binds (empty where the endpoint is no file).
    const std::filesystem::path& path() const { return path_; }
    // Connections whose thread has not finished yet; for tests and benchmarks.
    std::size_t active_connections() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<ServerTransport> transport_;
    std::filesystem::path path_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quillmarsh::ipc
