// The WireGuard configuration as the Windows tunnel backend reads it, and the
// text protocol wireguard-go speaks on its control pipe.
//
// The tunnel program takes its keys and peers only over that pipe, as
// "key=value" lines ending with a blank line; addresses, routes, resolvers
// and the MTU are the backend's own to set through the IP Helper API. The
// reader keeps the two apart, so the private key travels from the rendered
// configuration to the pipe and nowhere else: never into the stored shape,
// an error message or a log line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::os_windows {

struct TunnelPeer {
    std::string public_key;     // 64 lower-case hex digits
    std::string preshared_key;  // a secret; hex, or empty
    std::string endpoint;       // "203.0.113.4:51820", "[2001:db8::4]:51820" or empty
    std::vector<std::string> allowed_ips;
    int keepalive = 0;  // seconds; 0 is off
};

struct TunnelConfig {
    std::string private_key;  // a secret: hex, only ever written to the control pipe
    std::optional<int> listen_port;
    std::vector<std::string> addresses;  // CIDR texts for the adapter
    std::optional<int> mtu;
    std::vector<std::string> dns;      // resolver addresses
    std::vector<std::string> domains;  // names whose lookups go to them
    std::vector<TunnelPeer> peers;

    // Every peer's allowed networks, each once, in order of appearance.
    std::vector<std::string> routes() const;
    // The peers' endpoint addresses (no port), each once.
    std::vector<std::string> endpoint_addresses() const;
    // Whether a route sends everything of a family into the tunnel.
    bool full_tunnel() const;
};

// Reads the configuration-file form ([Interface], then [Peer] sections).
// Hook commands and unknown keys are refused: nothing here may run a
// command named by a configuration. Raises TunnelError whose message names
// the line number and never the line, which may hold a key.
TunnelConfig read_tunnel_config(const std::string& text);

// The endpoint addresses that need a host route of their own outside the
// tunnel: those of a full tunnel, whose default route would otherwise carry
// its own encrypted packets.
std::vector<std::string> pinned_endpoints(const TunnelConfig& config);

// What has to match for a change to be applied in place: everything the
// adapter itself carries, and the peers without their secrets. Stored beside
// the adapter, so it holds no key.
std::string tunnel_shape(const TunnelConfig& config);

// The "set" request: the private key, the listen port, and every peer
// replacing whatever the program held.
std::string uapi_set_request(const TunnelConfig& config);
inline constexpr const char* UAPI_GET_REQUEST = "get=1\n\n";

// The status a response ends with ("errno=0" is success); nullopt when the
// response has none, which counts as a failure.
std::optional<int> uapi_errno(const std::string& response);

// A "get" response as the liveness code reads peers: {"public_key",
// "listen_port", "peers": [{"public_key", "endpoint", "allowed_ips",
// "latest_handshake" (epoch seconds, 0 = never), "rx_bytes", "tx_bytes",
// "persistent_keepalive"}]}, keys in base64 as everywhere else. The private
// and preshared keys are skipped unread. Null without a successful errno.
Json parse_uapi_get(const std::string& response);

// An address with an optional prefix length in range ("10.0.0.0/8",
// "fd00::1").
bool is_cidr(const std::string& text);

}  // namespace quillmarsh::os_windows
