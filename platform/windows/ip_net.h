// Addresses and networks as the Windows tunnel and firewall code hands them
// to the system: parsed once into bytes and a prefix length, written back in
// canonical form, so no text from a plan or a configuration reaches a system
// call unparsed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quillmarsh::os_windows {

struct IpNet {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
    int prefix = 32;                       // 32 or 128 for a single address

    // Canonical text; "/prefix" only when it covers more than one address.
    std::string text() const;
    std::string address() const;  // the address part alone
    bool operator==(const IpNet&) const = default;
};

enum class HostBits { keep, clear, refuse };

// "192.0.2.1", "10.0.0.0/8", "2001:db8::/32". `with_prefix` false refuses a
// "/"; a bare address is a single-address network.
std::optional<IpNet> parse_ip_net(const std::string& text, bool with_prefix,
                                  HostBits host_bits = HostBits::keep);

// "203.0.113.4:51820" or "[2001:db8::4]:51820" into the address and port;
// a host name is not an endpoint here.
std::optional<std::pair<IpNet, int>> parse_endpoint(const std::string& text);

}  // namespace quillmarsh::os_windows
