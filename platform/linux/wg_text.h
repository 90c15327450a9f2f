// The text the Linux WireGuard backend reads and writes, apart from the host:
// splitting a rendered configuration into what `wg setconf` takes and what the
// backend applies itself, and reading `wg show <interface> dump`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::os_linux {

struct SplitConfig {
    std::string setconf;  // for `wg setconf`: holds the private key, never written to disk
    std::string stored;   // the whole text without its keys: what is kept beside the interface
    std::vector<std::string> addresses;  // CIDR texts for the interface
    std::vector<std::string> routes;     // every peer's AllowedIPs, each once
    std::optional<int> mtu;
    std::vector<std::string> dns;      // resolver addresses for the interface
    std::vector<std::string> domains;  // names whose lookups go to those resolvers
};

// Takes the configuration-file form (an [Interface] section, then [Peer]
// sections). Address, DNS, MTU and Table are taken out of the tool's text;
// hook commands (PreUp, PostUp, PreDown, PostDown) and unknown keys are
// refused, since nothing here may run a command from a configuration. Raises
// TunnelError; its message never quotes a line, which may hold the key.
SplitConfig split_config(const std::string& text);

// `wg show <interface> dump`: {"public_key", "listen_port", "fwmark",
// "peers": [{"public_key", "endpoint", "allowed_ips": [...],
// "latest_handshake" (epoch seconds, 0 = never), "rx_bytes", "tx_bytes",
// "persistent_keepalive" (seconds, 0 = off)}]}. The interface's private key
// and the peers' preshared keys are dropped unread. Malformed lines are
// skipped; text with no interface line gives null.
Json parse_dump(const std::string& text);

// "10.0.0.0/8", "fd00::/64", "192.0.2.1" (a host): an address with an
// optional prefix length in range.
bool is_cidr(const std::string& text);

}  // namespace quillmarsh::os_linux
