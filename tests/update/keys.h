// Release-signing keys made by the tests themselves.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::update::testing {

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key generate_ed25519();
Key generate_rsa();
Key read_private_pem(const std::string& path);
std::string public_pem(const Key& key);
// Ed25519 signature (64 bytes) over `payload`.
std::string sign(const Key& key, std::string_view payload);

}  // namespace quillmarsh::update::testing
