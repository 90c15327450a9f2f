/*
 * Generates or loads OpenSSL private keys, exports their public half as PEM and signs payloads
 * with them. The two generators and the PEM reader return an owning Key and throw
 * std::runtime_error when OpenSSL yields none, so a test can pass the result straight to
 * public_pem and sign.
 */
#include "keys.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <stdexcept>

namespace quillmarsh::update::testing {

Key generate_ed25519() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key) throw std::runtime_error("ed25519 keygen failed");
    return key;
}

Key generate_rsa() {
    Key key(EVP_RSA_gen(1024));
    if (!key) throw std::runtime_error("rsa keygen failed");
    return key;
}

Key read_private_pem(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file) throw std::runtime_error("cannot open " + path);
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    // Closed before the null check, so that a failed parse does not leak the handle.
    std::fclose(file);
    if (!key) throw std::runtime_error("cannot read " + path);
    return key;
}

std::string public_pem(const Key& key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns the bytes that data points to, so they are copied out before it is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(size));
}

std::string sign(const Key& key, std::string_view payload) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // No digest is named: Ed25519 hashes internally and takes the whole payload in one call.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1)
        throw std::runtime_error("signing failed");
    signature.resize(length);
    return signature;
}

}  // namespace quillmarsh::update::testing
