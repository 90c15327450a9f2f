// The IPC server's transport on Linux and macOS: a Unix domain stream socket
// in the runtime directory, with the caller identified by the kernel (peer
// credentials), never by anything the caller says.
//
// Admission is decided per connection from the peer's kernel-attested uid:
// root, the uid the service runs as, and members of the IPC group (resolved
// afresh for every connection, so removing a user from the group takes effect
// at their next connection). The socket's file mode is a second layer that is
// only ever stricter than that rule: 0660 with the group, else 0600.
//
// Threads: one thread ("ipc-server") accepts every connection and reads every
// request without blocking, so a caller that is slow or silent costs a
// descriptor and the bytes it sent, never a thread or the length its header
// declares. A whole request goes to one of at most MAX_CONNECTIONS handler
// threads (a few linger for the next request); none keeps the process alive.
// stop() waits a bounded time for handlers, so that whatever they are bound to
// can be torn down after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "ipc/server.h"
#include "ipc/transport.h"
#include "utils/event.h"

namespace quillmarsh::ipc {

inline constexpr const char* RUNTIME_DIR_ENV = "QUILLMARSH_AGENT_RUNTIME_DIR";
#ifdef __APPLE__
inline constexpr const char* DEFAULT_RUNTIME_DIR = "/var/run/quillmarsh-agent";
#else
inline constexpr const char* DEFAULT_RUNTIME_DIR = "/run/quillmarsh-agent";
#endif

// The override when set and non-empty, else the platform default.
std::filesystem::path runtime_dir();
// runtime_dir() / SOCKET_NAME: where the service listens and the client
// connects. Windows has none: its endpoint is the named pipe, and no loopback
// TCP socket stands in for it, since every local account could reach one.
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

class UnixSocketTransport : public ServerTransport {
  public:
    explicit UnixSocketTransport(IpcServerOptions options = {});
    // Stops the transport when it is still running.
    ~UnixSocketTransport() override;
    UnixSocketTransport(const UnixSocketTransport&) = delete;
    UnixSocketTransport& operator=(const UnixSocketTransport&) = delete;

    // Binds (replacing a socket file a crashed run left), sets the file's
    // mode before listening, and serves in the background. Raises when the
    // socket cannot be made.
    void start(Route route) override;
    // Stops accepting, closes the socket and removes its file, ends every
    // connection still sending its request, refuses requests not yet routed
    // ("refused", SERVICE_STOPPING) and waits up to `stop_drain` for handlers
    // already running.
    bool stop() override;
    std::size_t active_connections() const override;
    std::filesystem::path endpoint_path() const override { return path_; }

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    std::filesystem::path path_;
    int listen_fd_ = -1;
    std::thread accept_thread_;
    std::shared_ptr<Event> accept_done_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quillmarsh::ipc
