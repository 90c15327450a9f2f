/*
 * Makes X25519 key pairs with OpenSSL and derives the public key from a stored private one, with
 * keys held as base64 text outside. Both paths get the public half through raw_public. generate
 * throws on failure, while public_from_private answers nullopt.
 */
#include "identity/wg_keys.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "utils/base64.h"

namespace quillmarsh::wg_keys {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string raw_public(EVP_PKEY* key) {
    unsigned char buf[32];
    std::size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(key, buf, &len) != 1 || len != 32)
        throw std::runtime_error("could not read the X25519 public key");
    return base64::encode(buf, len);
}

}  // namespace

platform_dispatch::WireGuardKeyPair generate() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // The checks run left to right, so a null context is never passed on to the key generation.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("could not generate an X25519 key");
    PKey key(raw, EVP_PKEY_free);
    unsigned char priv[32];
    std::size_t len = sizeof priv;
    if (EVP_PKEY_get_raw_private_key(key.get(), priv, &len) != 1 || len != 32)
        throw std::runtime_error("could not read the X25519 private key");
    platform_dispatch::WireGuardKeyPair pair;
    pair.private_key = base64::encode(priv, len);
    pair.public_key = raw_public(key.get());
    OPENSSL_cleanse(priv, sizeof priv);
    return pair;
}

// The catch-all is needed because an exception leaving a noexcept function ends the process.
// reuse_or_generate takes nullopt to mean the stored text is no key and makes a new pair.
std::optional<std::string> public_from_private(const std::string& private_key) noexcept {
    try {
        auto bytes = base64::decode(private_key);
        if (!bytes) return std::nullopt;
        PKey key(bytes->size() == 32
                     ? EVP_PKEY_new_raw_private_key(
                           EVP_PKEY_X25519, nullptr,
                           reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size())
                     : nullptr,
                 EVP_PKEY_free);
        // OpenSSL holds its own copy by now, so the decoded secret is wiped before the null test
        // and both outcomes are covered.
        OPENSSL_cleanse(bytes->data(), bytes->size());
        if (!key) return std::nullopt;
        return raw_public(key.get());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quillmarsh::wg_keys
