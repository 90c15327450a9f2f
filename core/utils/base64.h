// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet without it. Read strictly: text that signs or binds something is
// never "repaired" into a different value, and every byte string has exactly
// one text that decodes to it (bits left over after the last byte must be
// zero), so two texts never stand for the same key or signature.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::base64 {

// Standard alphabet, padded with '=' to whole quads.
std::string encode(std::string_view bytes);
inline std::string encode(const unsigned char* data, std::size_t size) {
    return encode(std::string_view(reinterpret_cast<const char*>(data), size));
}

// URL-safe alphabet ('-' and '_'), no padding.
std::string encode_url(std::string_view bytes);

// The bytes of standard padded `text`. Throws std::invalid_argument, naming the
// first fault, for a length that is not a whole number of quads, a character
// outside the alphabet (white space included), padding anywhere but the end,
// or stray bits after the last byte. The message shows at most the one
// offending character.
std::string decode_strict(std::string_view text);

// The same, with none where decode_strict throws.
std::optional<std::string> decode(std::string_view text) noexcept;

// The bytes of unpadded URL-safe `text`; none for a character outside that
// alphabet, a length no byte string encodes to, or stray bits.
std::optional<std::string> decode_url(std::string_view text) noexcept;

}  // namespace quillmarsh::base64
