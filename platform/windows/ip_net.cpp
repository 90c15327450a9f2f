/*
 * Converts address text to IpNet and back through the system's inet_pton and inet_ntop.
 * parse_ip_net accepts IPv4 or IPv6, sets the prefix from the family or from the text after the
 * slash, and then applies the caller's rule for host bits. parse_endpoint splits off the port and
 * leaves the host to parse_ip_net. Text that does not parse gives nullopt.
 */
#include "platform/windows/ip_net.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <charconv>

namespace quillmarsh::os_windows {
namespace {

std::optional<int> whole_number(const std::string& text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is not a digit, so the end check is what
    // refuses "24x". A minus sign is accepted, which is why callers check the range themselves.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool host_bits_set(const IpNet& net) {
    const int width = net.v6 ? 128 : 32;
    // Bits count from the top of byte 0: with prefix 20 the first host bit is 20, in byte 2 under
    // mask 0x08.
    for (int bit = net.prefix; bit < width; ++bit)
        if (net.bytes[bit / 8] & (0x80 >> (bit % 8))) return true;
    return false;
}

void clear_host_bits(IpNet& net) {
    const int width = net.v6 ? 128 : 32;
    for (int bit = net.prefix; bit < width; ++bit)
        net.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
}

}  // namespace

std::string IpNet::address() const {
    char buffer[64] = {};
    // The longest IPv6 text is 45 characters plus the NUL, so 64 bytes always suffice.
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::string IpNet::text() const {
    return prefix == (v6 ? 128 : 32) ? address() : address() + "/" + std::to_string(prefix);
}

std::optional<IpNet> parse_ip_net(const std::string& text, bool with_prefix, HostBits host_bits) {
    // The system parsers stop at a NUL: whatever followed would pass unread.
    if (text.empty() || text.find('\0') != std::string::npos) return std::nullopt;
    const auto slash = text.find('/');
    if (slash != std::string::npos && !with_prefix) return std::nullopt;
    const std::string address = text.substr(0, slash);
    IpNet net;
    if (inet_pton(AF_INET, address.c_str(), net.bytes.data()) == 1) {
        net.prefix = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), net.bytes.data()) == 1) {
        net.v6 = true;
        net.prefix = 128;
    } else {
        return std::nullopt;
    }
    if (slash != std::string::npos) {
        const auto length = whole_number(text.substr(slash + 1));
        // At this point net.prefix still holds the family's full width, so it serves as the upper
        // limit: "/33" fails for IPv4 and passes for IPv6.
        if (!length || *length < 0 || *length > net.prefix) return std::nullopt;
        net.prefix = *length;
    }
    if (host_bits_set(net)) {
        if (host_bits == HostBits::refuse) return std::nullopt;
        if (host_bits == HostBits::clear) clear_host_bits(net);
    }
    return net;
}

std::optional<std::pair<IpNet, int>> parse_endpoint(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (host.find(':') == std::string::npos) return std::nullopt;
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A second colon means IPv6 without brackets, where the port could not be told from the
        // last group.
        if (host.find(':') != std::string::npos) return std::nullopt;
    }
    const auto net = parse_ip_net(host, false);
    const auto number = whole_number(port);
    if (!net || !number || *number < 1 || *number > 65535) return std::nullopt;
    return std::pair{*net, *number};
}

}  // namespace quillmarsh::os_windows
