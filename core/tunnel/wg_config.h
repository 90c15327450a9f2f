// The WireGuard configuration of one site's tunnel, rendered from the site
// grant. Pure: no host access.
//
// The text is in the familiar configuration-file form: an [Interface] section
// with the private key and the client address, one [Peer] with the site's key,
// endpoint, routed prefixes and keepalive. The platform backend splits it into
// what the WireGuard tool takes and what it applies itself (address, routes).
// Every value is checked before it is written, so nothing in a grant can add a
// line or a key of its own to the text.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::wg_config {

// The interface a manager takes when it is given none. Site interfaces carry
// site_plan's prefix and a longer name, so the two never meet.
inline constexpr const char* DEFAULT_INTERFACE = "qmwg0";
inline constexpr int DEFAULT_KEEPALIVE_SECONDS = 25;

// No usable configuration can be made from the grant. `unresolved()` lists
// the host names that had no address, when that is why.
class TunnelConfigError : public TunnelError {
  public:
    explicit TunnelConfigError(const std::string& message, std::vector<std::string> unresolved = {})
        : TunnelError(message, CONFIG_REASON, std::move(unresolved)) {}
    const char* kind() const noexcept override { return "TunnelConfigError"; }
    static constexpr const char* CONFIG_REASON =
        "Quillmarsh couldn't prepare the connection to your firewall. It will keep trying.";
};

struct Rendered {
    std::string interface;
    std::string config;  // holds the private key: never log it
    std::vector<std::string> allowed_ips;
    std::vector<std::string> unresolved;
};

// Raises TunnelConfigError for an unusable key or peer, a missing client
// address, or no route at all (then with the names that did not resolve).
Rendered render(const Json& grant, const std::string& private_key, bool full_tunnel,
                const Json& resolvers, const Json& resolved_hosts,
                const std::string& interface = DEFAULT_INTERFACE);

// A WireGuard key as text: 44 characters of base64 for 32 bytes.
bool is_wireguard_key(const std::string& text);
// A Linux interface name: 1 to 15 characters of [A-Za-z0-9_.-], not "." or "..".
bool is_interface_name(const std::string& text);

}  // namespace quillmarsh::wg_config
