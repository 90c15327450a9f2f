// The service's only inbound endpoint: a Unix domain stream socket in the
// runtime directory (the named pipe on Windows), with the caller identified by
// the kernel, never by anything the caller says.
//
// Admission is decided per connection from the peer's kernel-attested uid:
// root, the uid the service runs as, and members of the IPC group (resolved
// afresh for every connection, so removing a user from the group takes effect
// at their next connection). The socket's file mode is a second layer that is
// only ever stricter than that rule: 0660 with the group, else 0600.
//
// Authentication is the transport's job, routing is dispatch's: dispatch
// refuses a request that arrives without a peer descriptor, so a transport
// that forgets to authenticate fails closed.
//
// Threads: one thread ("ipc-server") accepts every connection and reads every
// request without blocking, so a caller that is slow or silent costs a
// descriptor and the bytes it sent, never a thread or the length its header
// declares. A whole request goes to one of at most MAX_CONNECTIONS handler
// threads (a few linger for the next request); none keeps the process alive,
// and handlers rely on the controller's own locking. stop() waits a bounded
// time for handlers, so that whatever they are bound to can be torn down
// after it.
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
#include <thread>

#include "ipc/transport.h"
#include "utils/event.h"
#include "utils/json.h"

namespace quillmarsh::ipc {

inline constexpr const char* SOCKET_NAME = "agent.sock";
inline constexpr const char* IPC_GROUP = "quillmarsh-agent";
inline constexpr unsigned SOCKET_MODE_GROUP = 0660;
inline constexpr unsigned SOCKET_MODE_PRIVATE = 0600;
inline constexpr const char* RUNTIME_DIR_ENV = "QUILLMARSH_AGENT_RUNTIME_DIR";
#ifdef __APPLE__
inline constexpr const char* DEFAULT_RUNTIME_DIR = "/var/run/quillmarsh-agent";
#else
inline constexpr const char* DEFAULT_RUNTIME_DIR = "/run/quillmarsh-agent";
#endif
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

inline constexpr const char* WINDOWS_NO_SOCKET_PATH =
    "Windows has no unix socket path: IpcServer.start() uses the named pipe instead. A loopback "
    "TCP socket is NOT an acceptable substitute here -- every local account could reach it.";

// The override when set and non-empty, else the platform default.
std::filesystem::path runtime_dir();
// runtime_dir() / SOCKET_NAME. On Windows raises std::logic_error with
// WINDOWS_NO_SOCKET_PATH: there is no loopback TCP fallback anywhere.
std::filesystem::path socket_path();

// The peer of a connected Unix socket, or none when it cannot be read (or the
// platform has no mechanism, which refuses every caller).
std::optional<PeerCredentials> peer_credentials(int fd);

// The macOS xucred record (76 bytes: version, uid, group count, padding, 16
// group ids; native byte order) as a peer descriptor with pid -1, or none for
// a record of the wrong size or an unknown version. Pure, so the macOS rule is
// tested everywhere.
std::optional<PeerCredentials> peer_from_xucred(const unsigned char* record, std::size_t size);
inline constexpr std::size_t XUCRED_SIZE = 76;

// The uids that belong to the group now: listed members and every user whose
// primary group it is. Empty when the group does not exist.
std::set<std::int64_t> group_member_uids(const std::string& group = IPC_GROUP);

// The admission rule. Pure.
bool peer_is_authorized(std::optional<std::int64_t> peer_uid, std::int64_t service_uid,
                        const std::set<std::int64_t>& group_uids);

// A reason made safe for the wire and the screen: not a text gives null;
// characters below 32 and 127 removed, the first 300 characters kept, white
// space trimmed, null when nothing is left.
Json clean_reason(const Json& reason);

using Handler = std::function<Json(const Json& payload)>;
using HandlerTable = std::map<std::string, Handler>;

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

class IpcServer {
  public:
    explicit IpcServer(HandlerTable handlers, IpcServerOptions options = {});
    // Stops the server when it is still running.
    ~IpcServer();
    IpcServer(const IpcServer&) = delete;
    IpcServer& operator=(const IpcServer&) = delete;

    // Binds and serves in the background; returns at once. Raises when the
    // socket cannot be made (the run loop sees it). Once per object.
    void start();
    // Stops accepting, closes the socket and removes its file, ends every
    // connection still sending its request, refuses requests not yet routed
    // ("refused", SERVICE_STOPPING) and waits up to `stop_drain` for handlers
    // already running. Answers whether none is left running.
    bool stop();

    // Validates and routes one decoded request; the answer never raises.
    Json dispatch(const Json& request, const std::optional<PeerCredentials>& peer) const;

    // The socket file this server binds (empty on Windows).
    const std::filesystem::path& path() const { return path_; }
    // Connections whose thread has not finished yet; for tests and benchmarks.
    std::size_t active_connections() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::filesystem::path path_;
    int listen_fd_ = -1;
    std::thread accept_thread_;
    std::shared_ptr<Event> accept_done_;
    std::unique_ptr<PipeTransport> pipe_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quillmarsh::ipc
