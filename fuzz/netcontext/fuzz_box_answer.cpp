// Whatever a host on an untrusted network sends back to the appliance
// challenge goes through parse_answer and verify. The input is split: the
// first byte picks the device's network, the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "netcontext/box_identity.h"
#include "utils/base64.h"

namespace bi = quillmarsh::netcontext::box_identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const subnets[] = {"10.1.0.0/24", "fd00::/64", "", "garbage/99"};
    static const std::string challenge = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    static const quillmarsh::Json pins = quillmarsh::Json::array(
        {{{"site_id", "hq"}, {"public_key", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}},
         {{"site_id", "branch"}, {"public_key", "not a key"}},
         "not a pin"});
    if (size == 0) return 0;
    const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* subnet = subnets[data[0] % 4];

    const bi::ParsedAnswer parsed = bi::parse_answer(answer);
    if (parsed.answer) {
        // Whatever parses must round through the message builder and the
        // subnet reader that verify relies on.
        (void)bi::signed_message(parsed.answer->nonce, parsed.answer->site_id,
                                 parsed.answer->subnet);
        if (!bi::parse_subnet(parsed.answer->subnet)) __builtin_trap();
    } else if (parsed.reason.empty()) {
        __builtin_trap();
    }
    const quillmarsh::Json verdict = bi::verify(answer, challenge, pins, std::string(subnet));
    // Nobody without the private key can produce a proof, least of all a
    // fuzzer; and a refusal always says why.
    if (verdict["verified"] != false || !verdict["site_id"].is_null() ||
        verdict["reason"].get<std::string>().empty())
        __builtin_trap();
    (void)quillmarsh::base64::decode(answer);
    (void)bi::parse_subnet(answer);
    return 0;
}
