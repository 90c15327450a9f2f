// The vocabulary of one socket-table row, shared by every platform's flows
// backend and the modules that read the rows.
//
// A row is a map: `protocol` ("tcp" or "udp"), `family` (4 or 6), `local_ip`,
// `local_port`, `remote_ip`, `remote_port` (an unconnected socket has the
// unspecified address and port 0), `state` (the TCP state name; "UNCONN" for
// an unconnected UDP socket, "ESTAB" for a connected one), `inode` (the
// socket's identity on the host, 0 when unknown) and `uid` (the owner).
#pragma once

#include <string>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::flows::socket_table {

inline constexpr const char* LISTEN = "LISTEN";
inline constexpr const char* UNCONNECTED = "UNCONN";

// The name `ss` gives a kernel TCP state number (1 ESTAB ... 12).
const char* tcp_state_name(int state) noexcept;

// "addr:port", or "[addr]:port" when the address is IPv6.
std::string endpoint_text(std::string_view address, long long port);

// Whether the row has a peer (a remote port other than 0).
bool has_peer(const Json& row);

// The ports this device listens on: TCP sockets in LISTEN and unconnected UDP
// sockets bound to a port. Each {protocol, local_ip, port}, once, sorted by
// protocol then port then address.
Json listening_ports(const Json& rows);

// Whether `listening` holds the port of `protocol` (on any address).
bool is_listening(const Json& listening, std::string_view protocol, long long port);

}  // namespace quillmarsh::flows::socket_table
