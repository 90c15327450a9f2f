/*
 * Converts bytes to base64 text and back, in the padded standard alphabet or the unpadded URL-safe
 * one. Both encoders run through encode_with, and the decoders end in decode_chars, which rejects
 * bad text by throwing. decode_strict takes the padding off first and lets that exception out,
 * while decode and decode_url turn it into an empty optional.
 */
#include "utils/base64.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace quillmarsh::base64 {
namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// '=' has no value in either alphabet, so padding still present in the data is refused as a bad
// character.
int value_of(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

std::string shown(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", byte);
}

std::string encode_with(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t have = std::min<std::size_t>(3, bytes.size() - i);
        // The missing bytes of a short last group stay zero: "M" (0x4d) gives chunk 0x4d0000, then
        // T and Q, so encode returns "TQ==" and encode_url "TQ".
        std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (have > 1)
            chunk |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (have > 2) chunk |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(alphabet[(chunk >> 18) & 0x3f]);
        out.push_back(alphabet[(chunk >> 12) & 0x3f]);
        if (have > 1)
            out.push_back(alphabet[(chunk >> 6) & 0x3f]);
        else if (pad)
            out.push_back('=');
        if (have > 2)
            out.push_back(alphabet[chunk & 0x3f]);
        else if (pad)
            out.push_back('=');
    }
    return out;
}

// Decodes `data`, padding already taken off. Throws std::invalid_argument for
// a character outside the alphabet, a lone trailing character, or stray bits.
std::string decode_chars(std::string_view data, bool url) {
    std::string out;
    out.reserve(data.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const int value = value_of(data[i], url);
        if (value < 0)
            throw std::invalid_argument(
                fmt::format("character {} at position {} is not base64", shown(data[i]), i));
        // Bits already written out are not cleared but shift off the top; held counts the low ones
        // still to be used. "TQ" is 19 and 16, giving 1232 with 12 bits held: the top 8 are 77,
        // "M", and 4 zero bits remain.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    // Six bits cannot fill a byte. Only decode_url can get here, since decode_strict passes on
    // lengths that leave 0, 2 or 3 characters past the last quad.
    if (held == 6) throw std::invalid_argument("a lone base64 character before the padding");
    // Without this check "TR" would decode to "M" just as "TQ" does.
    if (held > 0 && (bits & ((1u << held) - 1)) != 0)
        throw std::invalid_argument("base64 text with stray bits after its last byte");
    return out;
}

}  // namespace

std::string encode(std::string_view bytes) {
    return encode_with(bytes, STANDARD, true);
}

std::string encode_url(std::string_view bytes) {
    return encode_with(bytes, URL_SAFE, false);
}

std::string decode_strict(std::string_view text) {
    if (text.size() % 4 != 0)
        throw std::invalid_argument(
            fmt::format("{} characters is not a whole number of base64 quads", text.size()));
    std::size_t padding = 0;
    // At most two '=' come off; a third stays in the data and makes decode_chars throw. Empty text
    // passes the length check and decodes to no bytes.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    return decode_chars(text.substr(0, text.size() - padding), false);
}

std::optional<std::string> decode(std::string_view text) noexcept {
    try {
        return decode_strict(text);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> decode_url(std::string_view text) noexcept {
    try {
        return decode_chars(text, true);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace quillmarsh::base64
