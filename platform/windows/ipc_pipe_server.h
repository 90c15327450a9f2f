// The IPC server's transport on Windows: a message-mode named pipe whose
// security descriptor admits exactly SYSTEM, Administrators and the console
// user (see pipe_access.h). The kernel's access check on open is the whole of
// the admission, so every request that reaches the serving loop comes from an
// admitted caller and is handed to the IPC server's routing function as such,
// with the peer (client pid, -1, -1): Windows has no uid or gid, and the pid is
// for diagnostics only.
//
// Exchanges are served strictly one after another on one thread
// ("ipc-pipe"), on one listening instance at a time; a client arriving
// meanwhile finds the instance busy and waits for it (the client's busy
// wait). The next instance is created just before the served one is closed,
// so the name never lapses between clients: a waiting client is never told
// that the service has gone, and nobody else can claim the name in a gap.
//
// Bounds, all by overlapped I/O waited together with the stop event:
//  - a stalled exchange: reading the request must finish within
//    `exchange_timeout` of the client connecting (10 s, as the Unix socket
//    allows), and writing the answer and waiting for the client to take it and
//    hang up within the same bound again; a client that connects and never
//    sends, sends half a frame, or never reads its answer is dropped then, so
//    it cannot hold the pipe, and every other client, for longer;
//  - stop: the wait for a client and any exchange in progress are woken at
//    once by the stop event, so stop() returns within `stop_join` unless a
//    handler is still running, in which case the thread is left to finish it
//    on its own (it holds only shared state) and stop() returns at the bound.
//
// The answer is not cut off by the disconnect: after writing it the server
// waits (bounded) for the client to close its end before disconnecting the
// instance, since disconnecting discards whatever the client has not yet read.
//
// Two hardenings beyond a plain pipe: the instance that claims the name is
// created with FILE_FLAG_FIRST_PIPE_INSTANCE, so if another process already
// owns a pipe of this name (and with it the descriptor every client is checked
// against) the server refuses to serve under it, and retries, rather than admit
// callers by someone else's access list; and PIPE_REJECT_REMOTE_CLIENTS keeps
// the pipe off the network, since the service listens to this machine only.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipc/transport.h"
#include "platform/windows/pipe_access.h"

namespace quillmarsh::ipc {

inline constexpr unsigned long PIPE_BUFFER_BYTES = 65536;
inline constexpr std::chrono::milliseconds PIPE_EXCHANGE_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds PIPE_STOP_JOIN{2000};
inline constexpr const char* PIPE_THREAD_NAME = "ipc-pipe";

struct NamedPipeOptions {
    std::string pipe_name = PIPE_NAME;
    // None: the console user is resolved now and granted when found. An empty
    // list grants nobody beyond SYSTEM and Administrators.
    std::optional<std::vector<std::string>> extra_sids;
    // Bounds reading a request, and again writing its answer; tests shorten it.
    std::chrono::milliseconds exchange_timeout = PIPE_EXCHANGE_TIMEOUT;
    std::chrono::milliseconds stop_join = PIPE_STOP_JOIN;
};

// The console user through the Win32 session and token calls, or none.
std::optional<std::string> console_user_sid();

class NamedPipeServer {
  public:
    // Raises std::invalid_argument (from build_sddl) for a refused SID; no pipe
    // is created then.
    explicit NamedPipeServer(Route route, NamedPipeOptions options = {});
    // Stops the server when it is still running.
    ~NamedPipeServer();
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    // Starts the serving thread and returns at once. Once per object.
    void start();
    // Sets the stop flag, wakes the serving thread and waits for it for at
    // most `stop_join`.
    void stop();

    // The descriptor every instance is created with.
    const std::string& sddl() const;
    const std::string& pipe_name() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace quillmarsh::ipc
