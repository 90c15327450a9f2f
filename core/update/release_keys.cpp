/*
 * Turns PEM texts into parsed keys, short key ids, a revocation check and a usability report. The
 * key_parse half does the OpenSSL work and hands back a bad key as an error word rather than an
 * exception. The release_keys half builds ids, revocation and the report on that one parser, so
 * they agree on what parses.
 */
#include "update/release_keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>

#include "update/key_parse.h"
#include "utils/digest.h"
#include "utils/log_router.h"

namespace quillmarsh::update {

namespace release_keys::pinned {
// Defined by the generated translation unit of the library variant.
const std::vector<std::string>& RELEASE_PUBLIC_KEYS_PEM();
const std::set<std::string>& REVOKED_KEY_IDS();
bool DEVELOPMENT_KEY();
}  // namespace release_keys::pinned

namespace key_parse {

Parsed parse_public_key(std::string_view pem) {
    Parsed out;
    if (std::any_of(pem.begin(), pem.end(),
                    [](char c) { return static_cast<unsigned char>(c) > 0x7F; })) {
        out.error = "not-ascii";
        return out;
    }
    // OpenSSL keeps errors in a per-thread queue. Emptying it first means the code read below
    // belongs to this parse, and emptying it again at the end leaves nothing behind for a later
    // caller.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<std::size_t>(pem.size(), INT32_MAX))),
        &BIO_free);
    if (bio) out.key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!out.key) {
        // Spaces become dashes so that the reason stays one word inside a key id: "no start line"
        // ends up as unusable:no-start-line.
        const unsigned long code = ERR_peek_last_error();
        const char* reason = code ? ERR_reason_error_string(code) : nullptr;
        out.error = reason ? reason : "unparseable";
        std::replace(out.error.begin(), out.error.end(), ' ', '-');
    }
    ERR_clear_error();
    return out;
}

bool is_ed25519(const EVP_PKEY* key) {
    return key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519;
}

std::string algorithm_name(const EVP_PKEY* key) {
    const char* name = key ? EVP_PKEY_get0_type_name(key) : nullptr;
    return name ? name : "unknown";
}

}  // namespace key_parse

namespace release_keys {
namespace {

log_router::Logger release_keys_logger() {
    return log_router::get_logger("misc", "update");
}

}  // namespace

const std::vector<std::string>& configured() {
    return pinned::RELEASE_PUBLIC_KEYS_PEM();
}

const std::set<std::string>& revoked_key_ids() {
    return pinned::REVOKED_KEY_IDS();
}

bool have_release_key() {
    return !configured().empty();
}

bool development_key() {
    return pinned::DEVELOPMENT_KEY();
}

std::string key_id(std::string_view pem) {
    const key_parse::Parsed parsed = key_parse::parse_public_key(pem);
    if (!parsed.key) return "unusable:" + parsed.error;
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the output itself, so the bytes are copied into a
    // string and the buffer goes back through OPENSSL_free.
    const int length = i2d_PUBKEY(parsed.key.get(), &der);
    if (length <= 0) return "unusable:not-encodable";
    const std::string encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return "ed25519:" + digest::sha256_hex(encoded).substr(0, 16);
}

// The id hashes the DER encoding, so a revoked key is still recognised when its PEM text is
// wrapped differently.
bool is_revoked(std::string_view pem) {
    return revoked_key_ids().count(key_id(pem)) > 0;
}

Json describe(const std::vector<std::string>& keys) {
    Json out = Json::array();
    for (std::size_t position = 0; position < keys.size(); ++position) {
        const key_parse::Parsed parsed = key_parse::parse_public_key(keys[position]);
        Json entry = Json::object();
        entry["position"] = position;
        entry["key_id"] = key_id(keys[position]);
        // key_id puts the ed25519: prefix on whatever parses, so usability has to come from the
        // parsed key's type: an RSA key gets an id here but usable false.
        entry["usable"] = key_parse::is_ed25519(parsed.key.get());
        entry["algorithm"] =
            parsed.key ? Json(key_parse::algorithm_name(parsed.key.get())) : Json(nullptr);
        if (!parsed.key)
            release_keys_logger()->warn("release key {} is unusable: {}", position, parsed.error);
        else if (!key_parse::is_ed25519(parsed.key.get()))
            release_keys_logger()->warn("release key {} is {}, not Ed25519", position,
                                        key_parse::algorithm_name(parsed.key.get()));
        out.push_back(std::move(entry));
    }
    return out;
}

Json describe() {
    return describe(configured());
}

}  // namespace release_keys
}  // namespace quillmarsh::update
