/*
 * Makes X25519 key pairs with OpenSSL and derives the public key that belongs to a private one,
 * with keys going in and out as 44-character base64 text. Both entry points finish in raw_public,
 * so a generated pair and a derived key are encoded alike. generate throws when OpenSSL fails,
 * while public_from_private answers nullopt for malformed text and for anything thrown along the
 * way.
 */
#include "os_specific/wg_keys.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quillmarsh::wg_keys {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string base64(const unsigned char* data, std::size_t size) {
    // Each started group of 3 bytes becomes 4 characters, plus one for the NUL that
    // EVP_EncodeBlock appends: 32 bytes need 4 * 11 + 1 = 45, and the resize below drops the NUL.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> unbase64_32(const std::string& text) {
    if (text.size() != 44 || text.back() != '=') return std::nullopt;
    // EVP_DecodeBlock writes whole 3-byte groups, padding included, so a 32-byte buffer would be
    // overrun by one.
    std::vector<unsigned char> out(33);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n != 33) return std::nullopt;  // 44 chars decode to 33 bytes, the last one padding
    out.resize(32);
    // Reject texts that only decode by accident (non-canonical trailing bits).
    if (base64(out.data(), out.size()) != text) return std::nullopt;
    return out;
}

std::string raw_public(EVP_PKEY* key) {
    unsigned char buf[32];
    std::size_t len = sizeof buf;
    if (EVP_PKEY_get_raw_public_key(key, buf, &len) != 1 || len != 32)
        throw std::runtime_error("could not read the X25519 public key");
    return base64(buf, len);
}

}  // namespace

platform_dispatch::WireGuardKeyPair generate() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("could not generate an X25519 key");
    // From here key owns the object, so the throws below still free it.
    PKey key(raw, EVP_PKEY_free);
    unsigned char priv[32];
    std::size_t len = sizeof priv;
    if (EVP_PKEY_get_raw_private_key(key.get(), priv, &len) != 1 || len != 32)
        throw std::runtime_error("could not read the X25519 private key");
    platform_dispatch::WireGuardKeyPair pair;
    pair.private_key = base64(priv, len);
    pair.public_key = raw_public(key.get());
    OPENSSL_cleanse(priv, sizeof priv);
    return pair;
}

std::optional<std::string> public_from_private(const std::string& private_key) noexcept {
    try {
        auto bytes = unbase64_32(private_key);
        if (!bytes) return std::nullopt;
        PKey key(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes->data(), bytes->size()),
            EVP_PKEY_free);
        OPENSSL_cleanse(bytes->data(), bytes->size());
        if (!key) return std::nullopt;
        return raw_public(key.get());
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quillmarsh::wg_keys
