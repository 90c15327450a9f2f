// WireGuard key pairs: Curve25519 (X25519) keys in WireGuard's form, standard
// base64 of the 32 raw bytes (44 characters ending in "=").
#pragma once

#include <optional>
#include <string>

#include "platform/backends/tunnel_backend.h"

namespace quillmarsh::wg_keys {

// A fresh pair from the system's random source. Raises std::runtime_error
// when the crypto library cannot make one.
platform_dispatch::WireGuardKeyPair generate();

// The public half of a private key, or nullopt when the text is not a
// WireGuard private key.
std::optional<std::string> public_from_private(const std::string& private_key) noexcept;

}  // namespace quillmarsh::wg_keys
