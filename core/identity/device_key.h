// The device's WireGuard key pair: reuse the stored private key when it is a
// valid key, mint a new pair otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/backends/tunnel_backend.h"

namespace quillmarsh::device_key {

struct KeyPair {
    std::string private_key;  // a secret: never logged
    std::string public_key;
    bool rotated = false;  // a stored key existed and was replaced
};

using Generator = std::function<platform_dispatch::WireGuardKeyPair()>;

KeyPair reuse_or_generate(const std::optional<std::string>& stored, const Generator& generate);

// A short, public text naming a public key in logs.
std::string fingerprint(const std::string& public_key);

}  // namespace quillmarsh::device_key
