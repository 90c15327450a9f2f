/*
 * Checks that an answer was signed by a pinned box that serves this device's own network. The
 * caller gives verify the answer, the challenge it was made for, the pins and the local subnet.
 * verify has parse_answer check the form, then tests the challenge, the pinned site, the Ed25519
 * signature and the network, in that order, stopping at the first failure with a reason. No state
 * is kept between calls, so the caller must hold on to the challenge until the answer arrives.
 */
#include "netcontext/box_identity.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include "utils/socket_headers.h"
#endif

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <fmt/format.h>

#include "utils/base64.h"
#include "utils/text.h"

namespace quillmarsh::netcontext::box_identity {
namespace {

// Refuses ASCII control bytes, among them NUL and line feed. Bytes from 0x80 up pass, so UTF-8
// names are allowed; empty text passes too.
bool is_clean_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::string& message,
                    const std::array<std::uint8_t, ED25519_SIGNATURE_BYTES>& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                    public_key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // A null key or context stops the chain before it is used. The digest is null because Ed25519
    // does its own hashing. Results are compared with 1 since an error can be negative, which a
    // plain truth test would take for success.
    bool ok = key && ctx &&
              EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size()) == 1;
    // A failed verification leaves entries in this thread's error queue that
    // would otherwise surface in some unrelated later OpenSSL call.
    ERR_clear_error();
    return ok;
}

// The three fields are present in each outcome; verify fills site_id only when the proof held.
Json result(bool verified, const std::optional<std::string>& site_id, const std::string& reason) {
    Json out = Json::object();
    out["verified"] = verified;
    out["site_id"] = site_id ? Json(*site_id) : Json(nullptr);
    out["reason"] = reason;
    return out;
}

}  // namespace

// Throws when RAND_bytes fails instead of encoding the buffer, which could still hold its initial
// zeros and so give a predictable challenge.
std::string new_nonce() {
    std::array<std::uint8_t, NONCE_BYTES> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        ERR_clear_error();
        throw std::runtime_error("the random source failed to make a challenge");
    }
    return base64::encode_url(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool is_nonce(std::string_view text) {
    // 43 characters carry 258 bits; the strict reader wants the last two zero,
    // so one challenge has exactly one text form.
    return text.size() == NONCE_TEXT_LEN && base64::decode_url(text).has_value();
}

std::string signed_message(std::string_view nonce, std::string_view site_id,
                           std::string_view subnet) {
    // Fields never hold control characters (parse_answer refuses them), so the
    // line breaks cannot be forged to shift one field into another.
    return fmt::format("{}\n{}\n{}\n{}", SIGNING_CONTEXT, nonce, site_id, subnet);
}

// Reads an IPv4 or IPv6 address with an optional prefix length; without one the address stands for
// itself alone, as /32 or /128.
std::optional<Subnet> parse_subnet(std::string_view text) noexcept {
    try {
        if (text.empty() || text.size() > 64) return std::nullopt;
        const auto slash = text.find('/');
        // Without a slash, substr takes the whole text. The copy is needed because inet_pton wants
        // a terminated string.
        const std::string address(text.substr(0, slash));
        Subnet net;
        net.family = address.find(':') != std::string::npos ? 6 : 4;
        const int bits = net.family == 4 ? 32 : 128;
        if (inet_pton(net.family == 4 ? AF_INET : AF_INET6, address.c_str(), net.address.data()) !=
            1)
            return std::nullopt;
        net.prefix = bits;
        if (slash != std::string_view::npos) {
            const std::string_view digits = text.substr(slash + 1);
            // Three digits keep the number at 999 or below, so it cannot overflow before the range
            // test.
            if (digits.empty() || digits.size() > 3) return std::nullopt;
            int prefix = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::nullopt;
                prefix = prefix * 10 + (c - '0');
            }
            if (prefix > bits) return std::nullopt;
            net.prefix = prefix;
        }
        for (int bit = net.prefix; bit < bits; ++bit)
            net.address[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
        return net;
    } catch (...) {
        // Building the string can throw, and an exception leaving a noexcept function would end
        // the process.
        return std::nullopt;
    }
}

bool subnet_contains(const Subnet& outer, const Subnet& inner) noexcept {
    if (outer.family != inner.family || inner.prefix < outer.prefix) return false;
    for (int bit = 0; bit < outer.prefix; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((outer.address[bit / 8] & mask) != (inner.address[bit / 8] & mask)) return false;
    }
    return true;
}

// Each refusal leaves answer empty and sets reason, so callers test answer first. Only the form is
// checked here; who wrote the answer is left to verify.
ParsedAnswer parse_answer(std::string_view body) noexcept {
    ParsedAnswer out;
    try {
        // Tested before parsing, so an oversized body costs no parser time or memory.
        if (body.size() > MAX_ANSWER_BYTES) {
            out.reason = "the answer is too large to be a box-identity proof";
            return out;
        }
        // The last argument turns parser exceptions off; bad JSON comes back as a discarded value.
        const Json doc = Json::parse(body.begin(), body.end(), nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            out.reason = "the answer is not a box-identity proof";
            return out;
        }
        // Returns a pointer into doc, valid while doc lives. Null covers both a missing field and
        // one of another type.
        const auto text_field = [&](const char* name) -> const std::string* {
            const auto it = doc.find(name);
            if (it == doc.end() || !it->is_string()) return nullptr;
            return it->get_ptr<const std::string*>();
        };
        const auto version = doc.find("v");
        const std::string* nonce = text_field("nonce");
        const std::string* site_id = text_field("site_id");
        const std::string* subnet = text_field("subnet");
        const std::string* signature = text_field("signature");
        if (version == doc.end() || !nonce || !site_id || !subnet || !signature) {
            out.reason = "the answer is not a box-identity proof";
            return out;
        }
        // The shape is tested first, so an answer in another version gets this reason only if it
        // still has all five fields.
        if (!version->is_number_integer() || version->get<std::int64_t>() != PROTOCOL_VERSION) {
            out.reason = "the answer speaks another version of the box-identity protocol";
            return out;
        }
        // signed_message relies on this: a line feed inside site_id could make two different sets
        // of fields sign as the same bytes. The subnet is parsed just to test it, and its text is
        // kept for signing.
        if (!is_nonce(*nonce) || site_id->empty() || site_id->size() > MAX_SITE_ID_LEN ||
            !is_clean_text(*site_id) || !is_clean_text(*subnet) || !parse_subnet(*subnet)) {
            out.reason = "the answer's fields are malformed";
            return out;
        }
        const auto raw_signature = base64::decode(*signature);
        // The copy below fills a fixed array, so a longer signature would run past its end.
        if (!raw_signature || raw_signature->size() != ED25519_SIGNATURE_BYTES) {
            out.reason = "the answer's signature is malformed";
            return out;
        }
        BoxAnswer answer;
        answer.nonce = *nonce;
        answer.site_id = *site_id;
        answer.subnet = *subnet;
        std::copy(raw_signature->begin(), raw_signature->end(), answer.signature.begin());
        out.answer = std::move(answer);
    } catch (...) {
        out.answer.reset();
        out.reason = "the answer is not a box-identity proof";
    }
    return out;
}

Json verify(std::string_view answer, std::string_view challenge, const Json& pins,
            const std::optional<std::string>& local_subnet) noexcept {
    try {
        const ParsedAnswer parsed = parse_answer(answer);
        if (!parsed.answer) return result(false, std::nullopt, parsed.reason);
        const BoxAnswer& box = *parsed.answer;

        // The challenge was made for this one request; an answer carrying any
        // other is a recording or was meant for another host.
        if (challenge.empty() || box.nonce != challenge)
            return result(false, std::nullopt,
                          "the answer is for another challenge, so it may be a replay");

        // Kept apart so that the reasons can differ: a matching site_id sets site_pinned even when
        // its key is unusable. Several pins may name one site, and a signature by any of their
        // keys counts. Malformed pins are skipped without failing the rest.
        std::vector<std::vector<std::uint8_t>> keys;
        bool site_pinned = false;
        if (pins.is_array()) {
            for (const Json& pin : pins) {
                if (!pin.is_object()) continue;
                const auto site = pin.find("site_id");
                if (site == pin.end() || !site->is_string() ||
                    site->get_ref<const std::string&>() != box.site_id)
                    continue;
                site_pinned = true;
                const auto key = pin.find("public_key");
                if (key == pin.end() || !key->is_string()) continue;
                const auto raw = base64::decode(key->get_ref<const std::string&>());
                if (raw && raw->size() == ED25519_KEY_BYTES)
                    keys.emplace_back(raw->begin(), raw->end());
            }
        }
        if (!site_pinned)
            return result(false, std::nullopt,
                          fmt::format("the answer names site {}, which is not pinned",
                                      text::repr(box.site_id)));
        if (keys.empty())
            return result(
                false, std::nullopt,
                fmt::format("no usable key is pinned for site {}", text::repr(box.site_id)));

        // The nonce already equals the challenge here, so a matching signature covers this very
        // request.
        const std::string message = signed_message(box.nonce, box.site_id, box.subnet);
        const bool signed_by_pin = std::any_of(keys.begin(), keys.end(), [&](const auto& key) {
            return ed25519_verify(key, message, box.signature);
        });
        if (!signed_by_pin)
            return result(false, std::nullopt,
                          fmt::format("the signature does not match the key pinned for site {}",
                                      text::repr(box.site_id)));

        // A genuine answer relayed from the box's own LAN to a foreign network
        // still names the box's subnet; the device must stand inside it.
        if (!local_subnet || local_subnet->empty())
            return result(false, std::nullopt,
                          "this device's local network is unknown, so the box's proof cannot "
                          "be tied to it");
        const auto here = parse_subnet(*local_subnet);
        // Control characters need their own test, because inet_pton stops at a NUL and would not
        // see what follows it.
        if (!here || !is_clean_text(*local_subnet))
            return result(false, std::nullopt,
                          "this device's local network is unreadable, so the box's proof cannot "
                          "be tied to it");
        const auto served = parse_subnet(box.subnet);
        if (!served || !subnet_contains(*served, *here))
            return result(false, std::nullopt,
                          fmt::format("the box of site {} serves {}, which does not hold this "
                                      "device's network {}",
                                      text::repr(box.site_id), box.subnet, *local_subnet));

        return result(true, box.site_id,
                      fmt::format("the box of site {} proved itself on this network",
                                  text::repr(box.site_id)));
    } catch (...) {
        // An exception counts as a refusal, so an internal failure cannot pass for a proof.
        return result(false, std::nullopt, "the box's answer could not be checked");
    }
}

}  // namespace quillmarsh::netcontext::box_identity
