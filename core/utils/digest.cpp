/*
 * Hashes byte strings with OpenSSL's one-shot EVP call and spells bytes out as hexadecimal;
 * sha256_hex chains the two.
 */
#include "utils/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace quillmarsh::digest {

std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    return std::string(reinterpret_cast<const char*>(out), length);
}

std::string sha256_hex(std::string_view data) {
    return hex(sha256(data));
}

std::string hex(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        // Plain char may be signed: without the cast, byte 0xff would become -1 and index before
        // DIGITS. 0xa7 gives 'a', then '7'.
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(DIGITS[byte >> 4]);
        out.push_back(DIGITS[byte & 0x0f]);
    }
    return out;
}

}  // namespace quillmarsh::digest
