#pragma once
// The addresses and networks the nftables renderers write, read once from
// the plan's JSON and written back canonically, so no text from a plan ever
// reaches an nft script unparsed.

#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::os_linux {

struct NftNet {
    bool v6 = false;
    std::string text;  // canonical; with "/prefix" when one was asked for
};

// What to do with a network whose host bits are set (10.1.2.3/8): the kill
// switch clears them, since nftables refuses such a network and the routes it
// carries come from the broker as written; the host-policy renderer refuses
// them, since its planner writes networks canonically and anything else did
// not come from it.
enum class HostBits { clear, refuse };

// An address (with_prefix false: a "/" is refused) or a network (a bare
// address is a host network).
std::optional<NftNet> parse_nft_net(const Json& value, bool with_prefix, HostBits host_bits);


}  // namespace quillmarsh::os_linux
