// Tells systemd how the service is doing, for a unit of Type=notify: the
// datagram protocol of sd_notify(3), spoken directly so that the service
// links no systemd library.
//
// READY=1 goes out once the IPC endpoint accepts connections, so
// `systemctl start` (and an updater waiting on it) returns only when a
// client can already talk to the service. Without NOTIFY_SOCKET (started by
// hand, by a test, or on a system without systemd) every call does nothing.
#pragma once

#include <string>

namespace quillmarsh::service {

inline constexpr const char* NOTIFY_SOCKET_ENV = "NOTIFY_SOCKET";

// Sends `state` ("READY=1", "STOPPING=1", ...) to the socket named by
// NOTIFY_SOCKET: a path, or an abstract name written with a leading '@'.
// True when it was sent; false without the variable or on any failure.
// Never raises.
bool notify_systemd(const std::string& state) noexcept;

}  // namespace quillmarsh::service
