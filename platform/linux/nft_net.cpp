/*
 * Parses an address or network with inet_pton and prints it back with inet_ntop, so that equal
 * values end up with equal text whatever spelling came in.
 */
#include "platform/linux/nft_net.h"

#include <arpa/inet.h>

#include <algorithm>

namespace quillmarsh::os_linux {

std::optional<NftNet> parse_nft_net(const Json& value, bool with_prefix, HostBits host_bits) {
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::string address = text;
    int prefix = -1;
    const auto slash = text.find('/');
    if (slash != std::string::npos) {
        if (!with_prefix) return std::nullopt;
        const std::string digits = text.substr(slash + 1);
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        // At most three digits get this far, so stoi cannot overflow; "/999" is caught by the
        // comparison with the address width below.
        prefix = std::stoi(digits);
        address = text.substr(0, slash);
    }
    unsigned char bytes[16] = {};
    NftNet out;
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        out.v6 = false;
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        out.v6 = true;
    } else {
        return std::nullopt;
    }
    const int bits = out.v6 ? 128 : 32;
    if (prefix > bits) return std::nullopt;
    if (with_prefix) {
        if (prefix < 0) prefix = bits;
        for (int i = 0; i < bits / 8; ++i) {
            const int keep = std::clamp(prefix - i * 8, 0, 8);
            const auto mask =
                static_cast<unsigned char>(keep == 8 ? 0xff : (0xff00 >> keep) & 0xff);
            if ((bytes[i] & ~mask) != 0 && host_bits == HostBits::refuse) return std::nullopt;
            bytes[i] &= mask;
        }
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(out.v6 ? AF_INET6 : AF_INET, bytes, buffer, sizeof buffer);
    out.text = buffer;
    if (with_prefix) out.text += "/" + std::to_string(prefix);
    return out;
}

}  // namespace quillmarsh::os_linux
