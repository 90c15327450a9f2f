/*
 * Works on raw bytes: trimming, ASCII case, domain names, quoting, and UTF-8 checks and repairs.
 * valid_sequence() judges a single sequence, first_invalid() walks a text with it, and to_utf8()
 * and make_utf8() are built on that walk, while cut_chars() steps through sequences itself. No
 * state is kept between calls.
 */
#include "utils/text.h"

#include <cstdint>
#include <cstring>

namespace quillmarsh::text {
namespace {

constexpr std::string_view SPACE = " \t\n\r\f\v";
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting at `i`, or 0. Overlong forms,
// surrogates and code points past U+10FFFF count as invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // These bounds apply to the second byte alone; the leads E0, ED, F0 and F4 narrow them. For
    // example, ED A0 80 would encode the surrogate U+D800 and fails because A0 is above 9F.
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
    // Has to come before the reads below: a text ending in E2 82 needs a third byte that isn't
    // there.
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
            // Copied because the bytes may not be aligned for a 64-bit read. The mask tests the
            // top bit of each byte, so byte order doesn't matter.
            std::memcpy(&word, s.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        // The fast loop can stop exactly at the end, and valid_sequence() reads its first byte
        // unchecked.
        if (i >= s.size()) break;
        const std::size_t len = valid_sequence(s, i);
        if (len == 0) return i;
        i += len;
    }
    return s.size();
}

}  // namespace

std::string_view trim_view(std::string_view text) {
    const auto first = text.find_first_not_of(SPACE);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(SPACE);
    return text.substr(first, last - first + 1);
}

std::string trim(std::string_view text) {
    return std::string(trim_view(text));
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool is_domain_name(std::string_view name) {
    if (name.empty() || name.size() > 253 || name == ".") return false;
    // Length of the current label. It isn't checked after the loop, so "a." passes while ".a" and
    // "a..b" fail at a dot that follows nothing.
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return true;
}

std::string repr(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(1, '\'');
    out.reserve(text.size() + 2);
    for (const char c : text) {
        // Unsigned, because a signed char would make bytes from 0x80 up negative and escape them
        // as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += HEX[u >> 4];
            out += HEX[u & 0xf];
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < max_chars) {
        const std::size_t len = valid_sequence(text, i);
        // An invalid byte counts as one character, so the loop moves on whatever the input.
        i += len == 0 ? 1 : len;
        ++chars;
    }
    return std::string(text.substr(0, i));
}

std::string to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t bad = first_invalid(bytes, i);
        out.append(bytes.substr(i, bad - i));
        if (bad == bytes.size()) break;
        out += REPLACEMENT;
        // Resumes one byte later, not one sequence later: E2 82 followed by "A" gives two
        // replacements and then the "A".
        i = bad + 1;
    }
    return out;
}

void make_utf8(std::string& text) {
    if (first_invalid(text, 0) != text.size()) text = to_utf8(text);
}

}  // namespace quillmarsh::text
