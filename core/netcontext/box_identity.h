// The verifier of the appliance ("box") identity proof: pure, no sockets.
//
// The agent sends a fresh random challenge; a genuine box answers with a
// signature, made with its Ed25519 key, over a message that binds together
// the challenge, the box's site and the LAN subnet it serves (see
// docs/appliance-identity.md). The answer is believed only when
//   - it echoes the challenge the agent just sent (a recorded answer to an
//     older challenge is refused),
//   - its site is one the organisation pinned, and the signature verifies
//     against a key pinned for that site,
//   - the subnet it signed holds the network this device observes.
// Everything the box sends is untrusted input; nothing here raises.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::netcontext::box_identity {

// The port a box answers on when only its address (the gateway) is known.
inline constexpr int DEFAULT_PORT = 4787;
inline constexpr const char* PATH = "/.well-known/quillmarsh/box-identity";
inline constexpr int PROTOCOL_VERSION = 1;
// Prefix of every signed message, so that a box key's signatures over
// challenges can never be mistaken for signatures over anything else.
inline constexpr const char* SIGNING_CONTEXT = "quillmarsh-box-identity-v1";
inline constexpr std::size_t NONCE_BYTES = 32;
// Length of a challenge in its text form (unpadded base64url of 32 bytes).
inline constexpr std::size_t NONCE_TEXT_LEN = 43;
// An answer is a few hundred bytes; anything far larger is not one.
inline constexpr std::size_t MAX_ANSWER_BYTES = 16384;
inline constexpr std::size_t MAX_SITE_ID_LEN = 128;
inline constexpr std::size_t ED25519_KEY_BYTES = 32;
inline constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// A fresh challenge: 32 bytes from the operating system's random source, as
// unpadded base64url text. Raises std::runtime_error when no randomness is to
// be had (the caller then cannot ask at all).
std::string new_nonce();

// Whether `text` has the form new_nonce() produces.
bool is_nonce(std::string_view text);

// The exact bytes a box signs for one challenge.
std::string signed_message(std::string_view nonce, std::string_view site_id,
                           std::string_view subnet);

// What a box sends back, once parsed. Fields are checked for form only.
struct BoxAnswer {
    std::string nonce;
    std::string site_id;
    std::string subnet;
    std::array<std::uint8_t, ED25519_SIGNATURE_BYTES> signature{};
};

struct ParsedAnswer {
    std::optional<BoxAnswer> answer;
    std::string reason;  // why it is not an answer, when it is not
};

// Reads the answer bytes: a JSON object with "v", "nonce", "site_id",
// "subnet" and "signature" (standard base64 of 64 bytes). Never raises.
ParsedAnswer parse_answer(std::string_view body) noexcept;

// An IPv4 or IPv6 network in CIDR form ("10.1.0.0/24", "fd00::/64"). Host
// bits may be set ("10.1.0.57/24" names the same network).
struct Subnet {
    int family = 0;  // 4 or 6
    std::array<std::uint8_t, 16> address{};
    int prefix = 0;
};
std::optional<Subnet> parse_subnet(std::string_view text) noexcept;
// Whether every address of `inner` lies in `outer`.
bool subnet_contains(const Subnet& outer, const Subnet& inner) noexcept;

// The judgement. `pins` is the agent policy's list of pinned appliances; each
// map may hold "site_id" (text) and "public_key" (standard base64 of the raw
// 32-byte Ed25519 public key); other entries are ignored. `local_subnet` is
// the network the host observes (null when unknown). Returns {"verified":
// bool, "site_id": text or null, "reason": text}. Never raises.
Json verify(std::string_view answer, std::string_view challenge, const Json& pins,
            const std::optional<std::string>& local_subnet) noexcept;

}  // namespace quillmarsh::netcontext::box_identity
