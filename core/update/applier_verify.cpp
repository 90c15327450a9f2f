// The two signature checks of the applier. Staging and hand-off live beside
// them in their own source.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "update/applier.h"
#include "update/key_parse.h"
#include "update/release_keys.h"
#include "utils/constants.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace quillmarsh::update::applier {
namespace {

log_router::Logger applier_verify_logger() {
    return log_router::get_logger("misc", "update");
}

// Ed25519 hashes internally, so the digest argument stays null and the whole message goes through
// the one-shot EVP_DigestVerify instead of update and final steps. Both calls must return exactly
// 1: OpenSSL also uses negative values for errors, which a plain truth test would take as success.
// A context that could not be allocated counts as not verified. The key is borrowed; the caller
// keeps ownership.
bool ed25519_verifies(EVP_PKEY* key, std::string_view payload, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(payload.data()),
                         payload.size()) == 1;
    // A failed verification leaves its reason queued; it is not an error here.
    ERR_clear_error();
    return ok;
}

// [[noreturn]] lets the checks in verify_signed_manifest run straight on after a call, knowing
// that their condition was met. release_fault stays at its default of true.
[[noreturn]] void refuse_version(const std::string& message) {
    throw SignatureRefused(message, UNAUTHENTICATED_VERSION_REASON);
}

// Sorts its own copy, so the message reads the same whatever order the names were gathered in:
// {"version", "channel"} gives "channel, version".
std::string join_sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// 64 hex digits are the 32 bytes of a SHA-256. The type test comes first because get_ref throws on
// a value that is not a string. Both letter cases pass; verify_signed_manifest lowers them
// afterwards.
bool is_hex_digest(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

// The position returned counts skipped keys too: with a revoked key at 0, an RSA key at 1 and the
// matching key at 2 the answer is 2. It is therefore only meaningful as an index into the same
// list that was passed in.
std::size_t verify_detached_signature(std::string_view payload, std::string_view signature,
                                      const std::vector<std::string>& keys) {
    (void)payload;
    if (signature.empty()) throw SignatureRefused("update signature is missing or not bytes");
    // An empty list is a property of the build, hence release_fault false. The empty reason makes
    // the constructor fill in SIGNATURE_REFUSED_REASON.
    if (keys.empty()) throw SignatureRefused("this build ships no release-signing key", {}, false);

    const std::set<std::string>& revoked = release_keys::revoked_key_ids();
    for (std::size_t position = 0; position < keys.size(); ++position) {
        // Revocation is tested on the key's text before parsing, so a revoked key never reaches
        // the verification call.
        if (revoked.count(release_keys::key_id(keys[position])) > 0) {
            applier_verify_logger()->warn("release key {} is revoked and will not be used",
                                          position);
            continue;
        }
        const key_parse::Parsed parsed = key_parse::parse_public_key(keys[position]);
        if (!parsed.key) {
            applier_verify_logger()->warn("release key {} is unusable: {}", position, parsed.error);
            continue;
        }
        // Without this test the key itself would choose the algorithm, because the EVP calls in
        // ed25519_verifies accept other key types as well.
        if (!key_parse::is_ed25519(parsed.key.get())) {
            applier_verify_logger()->warn("release key {} is not an Ed25519 key", position);
            continue;
        }
        if (ed25519_verifies(parsed.key.get(), payload, signature)) return position;
    }
    // Reached when each key was either skipped or failed to verify. The message is the same for
    // both; the warnings above tell them apart.
    throw SignatureRefused("no release key verified this update");
}

std::size_t verify_detached_signature(std::string_view payload, std::string_view signature) {
    return verify_detached_signature(payload, signature, release_keys::configured());
}

// Runs from the outside in: size limits on the raw bytes, the signature over those exact bytes,
// then parsing, the set of fields, and last the values. Nothing is parsed before the signature
// holds, so a later refusal always concerns text that a release key did sign.
Json verify_signed_manifest(std::string_view signed_manifest, std::string_view manifest_signature,
                            std::string_view version, std::string_view platform,
                            std::string_view channel, const std::vector<std::string>& keys) {
    using namespace quillmarsh::constants;
    if (signed_manifest.empty())
        refuse_version("the signed release manifest is missing or not bytes");
    if (manifest_signature.empty())
        refuse_version("the signed release manifest carries no signature");
    if (signed_manifest.size() > MAX_SIGNED_MANIFEST_BYTES)
        refuse_version(fmt::format(
            "the signed release manifest is larger than {} bytes, which is not a manifest",
            MAX_SIGNED_MANIFEST_BYTES));
    if (manifest_signature.size() != MANIFEST_SIGNATURE_BYTES)
        refuse_version(fmt::format("the manifest signature is {} bytes; an Ed25519 signature is {}",
                                   manifest_signature.size(), MANIFEST_SIGNATURE_BYTES));

    // A manifest that does not verify keeps the default sentence: it is a
    // different failure from one that verifies and disagrees.
    verify_detached_signature(signed_manifest, manifest_signature, keys);

    Json manifest;
    try {
        // The parser refuses text that is not UTF-8.
        manifest = Json::parse(signed_manifest.begin(), signed_manifest.end());
    } catch (const std::exception& error) {
        refuse_version(
            fmt::format("the signed release manifest is not valid JSON: {}", error.what()));
    }
    if (!manifest.is_object()) refuse_version("the signed release manifest is not a JSON object");

    // Schema comes before the field checks, so a manifest of another schema is reported as that
    // and not as a list of strange fields. An absent schema becomes null and is refused.
    const Json schema = manifest.contains("schema") ? manifest["schema"] : Json(nullptr);
    if (!(schema.is_number() && schema == RELEASE_MANIFEST_SCHEMA))
        refuse_version(fmt::format(
            "the signed release manifest declares schema {}; this build knows schema {}",
            text::repr_value(schema), RELEASE_MANIFEST_SCHEMA));

    // With the missing-field check below, this makes the manifest's keys equal to
    // RELEASE_MANIFEST_FIELDS, no more and no fewer. Names are collected first so that one message
    // lists them all.
    std::vector<std::string> unknown;
    for (auto it = manifest.begin(); it != manifest.end(); ++it)
        if (!contains(RELEASE_MANIFEST_FIELDS, it.key())) unknown.push_back(it.key());
    if (!unknown.empty())
        refuse_version(
            fmt::format("the signed release manifest carries fields this build does not know: {}",
                        join_sorted(unknown)));
    std::vector<std::string> missing;
    for (auto field : RELEASE_MANIFEST_FIELDS)
        if (!manifest.contains(field)) missing.emplace_back(field);
    if (!missing.empty())
        refuse_version(
            fmt::format("the signed release manifest does not cover: {}", join_sorted(missing)));

    const std::pair<const char*, std::string_view> expected[] = {
        {"product", RELEASE_PRODUCT_SLUG},
        {"device_class", RELEASE_DEVICE_CLASS},
        {"version", version},
        {"platform", platform},
        {"channel", channel},
    };
    // Values are compared as exact text, not as parsed versions: "1.2" does not match "1.2.0". A
    // field of another JSON type is refused before get_ref could throw.
    for (const auto& [field, want] : expected) {
        const Json& found = manifest[field];
        if (!found.is_string() || found.get_ref<const std::string&>() != want)
            refuse_version(fmt::format("the signed release manifest says {}={}, not {}", field,
                                       text::repr_value(found), text::repr(want)));
    }

    if (!is_hex_digest(manifest["sha256"]))
        refuse_version("the signed release manifest's sha256 is not a hex digest");
    const Json& size = manifest["size_bytes"];
    // The parser stores non-negative integers as unsigned, so 1048576 passes, while -1 and the
    // floating-point 10.0 are refused.
    const bool byte_count =
        size.is_number_unsigned() || (size.is_number_integer() && size.get<std::int64_t>() >= 0);
    if (!byte_count) refuse_version("the signed release manifest's size_bytes is not a byte count");

    // apply_update compares digests as plain strings, so "AB..." has to become "ab..." here to
    // match.
    manifest["sha256"] = text::lower(manifest["sha256"].get<std::string>());
    return manifest;
}

Json verify_signed_manifest(std::string_view signed_manifest, std::string_view manifest_signature,
                            std::string_view version, std::string_view platform,
                            std::string_view channel) {
    return verify_signed_manifest(signed_manifest, manifest_signature, version, platform, channel,
                                  release_keys::configured());
}

}  // namespace quillmarsh::update::applier
