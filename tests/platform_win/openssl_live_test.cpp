// The OpenSSL the Windows programs are linked with (cross-built from
// Debian's source, linked statically), doing under Wine what the agent asks
// of it: X25519 WireGuard keys, SHA-256, Ed25519 release signatures and a
// TLS client context. Windows only.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "identity/wg_keys.h"

namespace {

// The fixed vector proves that the derivation and the base64 form agree with the standard, which a
// round trip alone could not show. The generated pair is random, so for it the test can only check
// that its two halves belong together.
TEST(OpenSslOnWindows, WireGuardKeysAreMadeAsOnLinux) {
    // RFC 7748, section 6.1: Alice's key pair.
    EXPECT_EQ(
        quillmarsh::wg_keys::public_from_private("dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo="),
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    const auto pair = quillmarsh::wg_keys::generate();
    EXPECT_EQ(quillmarsh::wg_keys::public_from_private(pair.private_key), pair.public_key);
}

TEST(OpenSslOnWindows, HashesSignsAndMakesATlsContext) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest("abc", 3, digest, &length, EVP_sha256(), nullptr), 1);
    static const unsigned char abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea};
    EXPECT_EQ(length, 32u);
    // Only the first eight digest bytes are compared, with the full length checked separately. The
    // explicit count keeps a zero byte from ending the comparison early.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), 8),
              std::string(reinterpret_cast<const char*>(abc), 8));

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    ASSERT_TRUE(key);
    const std::string message = "release manifest";
    unsigned char signature[64];
    // Goes in as the room available and comes out as the size written; an Ed25519 signature is
    // always 64 bytes.
    std::size_t signature_length = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument must be null because Ed25519 does its own hashing. It also has no update
    // steps, hence the one-shot sign and verify calls.
    ASSERT_EQ(EVP_DigestSignInit(sign.get(), nullptr, nullptr, nullptr, key.get()), 1);
    ASSERT_EQ(
        EVP_DigestSign(sign.get(), signature, &signature_length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestVerifyInit(verify.get(), nullptr, nullptr, nullptr, key.get()), 1);
    EXPECT_EQ(
        EVP_DigestVerify(verify.get(), signature, signature_length,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);
    // One flipped bit must be enough for rejection. The check is "not 1" because a failed
    // verification may return 0 or a negative number.
    signature[0] ^= 1;
    EXPECT_NE(
        EVP_DigestVerify(verify.get(), signature, signature_length,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()),
        1);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    ASSERT_TRUE(tls);
    EXPECT_EQ(SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION), 1);
}

}  // namespace
