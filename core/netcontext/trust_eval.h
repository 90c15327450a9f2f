// The trust verdict on the network this device stands on: pure, no sockets.
//
// Rules:
//   - Only the appliance proof makes a network trusted: `box_identity_verified`
//     true (set by the controller from a fresh proof taken on this network).
//     Routes, addresses, the wireless name, the DNS suffix and the
//     organisation's trusted-network definitions never do; a definition that
//     matches only says what the network looks like.
//   - It fails closed: no proof, or nothing observed, is untrusted.
//   - The wireless name and DNS suffix come from whoever runs the network; they
//     are never evidence and never appear in a sentence.
//
// A trusted-network definition is a map with a `name` and at least one of
// `subnet` (CIDR; the observed local subnet must lie inside it) and
// `gateway_ip` (the observed gateway must equal it). Every field given must
// match. Other keys, and definitions with neither field, are ignored.
#pragma once

#include "utils/json.h"

namespace quillmarsh::netcontext::trust_eval {

inline constexpr const char* TRUSTED = "trusted";
inline constexpr const char* UNTRUSTED = "untrusted";

inline constexpr const char* VERIFIED_REASON =
    "Your organisation's appliance on this network proved who it is.";
inline constexpr const char* NOTHING_OBSERVED_REASON =
    "Quillmarsh can't see enough of this network to tell whether it's your workplace, so it's "
    "treated as untrusted.";
inline constexpr const char* NOT_PROVEN_REASON =
    "No appliance on this network proved it belongs to your organisation, so it's treated as "
    "untrusted.";
inline constexpr const char* NOT_ASKED_REASON =
    "This network hasn't been checked for your organisation's appliance yet, so it's treated as "
    "untrusted.";
// With the matching definition's name.
inline constexpr const char* LOOKS_LIKE_REASON =
    "This looks like {}, but your organisation's appliance hasn't confirmed it yet, so it's "
    "treated as untrusted.";

// {"trust": TRUSTED or UNTRUSTED, "evidence": [text...], "reason": text}.
// `observations` is the host's observation set with `box_identity_verified`
// (true, false, or null for "not asked"); `definitions` the organisation's
// trusted networks (a list, or null). Never raises.
Json evaluate(const Json& observations, const Json& definitions) noexcept;

}  // namespace quillmarsh::netcontext::trust_eval
