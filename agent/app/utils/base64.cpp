/*
 * Decodes padded base64 in the standard alphabet and throws std::invalid_argument on malformed
 * input. decode_strict strips the padding, gathers six bits per character through value_of, and
 * writes three bytes for every four characters; shown only formats the offending character for the
 * message.
 */
#include "utils/base64.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

namespace quillmarsh::base64 {
namespace {

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Quotes, backslashes and non-printing bytes appear as hex, so a newline reads '\x0a' and can't
// break up the message.
std::string shown(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", c);
    return fmt::format("'\\x{:02x}'", byte);
}

}  // namespace

std::string decode_strict(std::string_view text) {
    if (text.size() % 4 != 0)
        throw std::invalid_argument(
            fmt::format("{} characters is not a whole number of base64 quads", text.size()));
    // At most two "=" count as padding. Any other "=" reaches value_of and is rejected, as are
    // white space and the URL-safe "-" and "_". Empty text decodes to an empty string.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = value_of(text[i]);
        if (value < 0)
            throw std::invalid_argument(
                fmt::format("character {} at position {} is not base64", shown(text[i]), i));
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out.push_back(static_cast<char>((bits >> 16) & 0xff));
            out.push_back(static_cast<char>((bits >> 8) & 0xff));
            out.push_back(static_cast<char>(bits & 0xff));
            bits = 0;
            count = 0;
        }
    }
    // Three characters carry 18 bits, of which the top 16 make two bytes: "TWE=" gives "Ma". Two
    // carry 12 bits and make one byte: "TQ==" gives "M".
    if (count == 3) {
        out.push_back(static_cast<char>((bits >> 10) & 0xff));
        out.push_back(static_cast<char>((bits >> 2) & 0xff));
    } else if (count == 2) {
        out.push_back(static_cast<char>((bits >> 4) & 0xff));
    } else if (count == 1) {
        throw std::invalid_argument("a lone base64 character before the padding");
    }
    return out;
}

}  // namespace quillmarsh::base64
