// Parsing a PEM public key with OpenSSL, shared by the key list and the
// verifier so that both judge a key the same way.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace quillmarsh::update::key_parse {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Parsed {
    Pkey key;           // null when the text did not parse
    std::string error;  // why, when it did not
};

// PEM SubjectPublicKeyInfo text (ASCII only) to a key.
Parsed parse_public_key(std::string_view pem);

bool is_ed25519(const EVP_PKEY* key);

// The key type's name as OpenSSL gives it ("ED25519", "RSA", ...).
std::string algorithm_name(const EVP_PKEY* key);

}  // namespace quillmarsh::update::key_parse
