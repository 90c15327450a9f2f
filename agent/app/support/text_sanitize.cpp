#include "support/text_sanitize.h"

#include <cstdint>
#include <cstring>

namespace quillmarsh::support {
namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0. Overlong forms,
// surrogates and code points past U+10FFFF count as invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return len;
}

// Index of the first byte at or after `i` that does not start a valid
// sequence, or the size when there is none.
std::size_t first_invalid(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        // Logs are mostly ASCII: step over it eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const std::size_t len = valid_sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
    return s.size();
}

}  // namespace

std::string to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t bad = first_invalid(text, i);
        out.append(text.substr(i, bad - i));
        if (bad == text.size()) break;
        out += REPLACEMENT;
        i = bad + 1;
    }
    return out;
}

void make_utf8(std::string& text) {
    if (first_invalid(text, 0) != text.size()) text = to_utf8(text);
}

}  // namespace quillmarsh::support
