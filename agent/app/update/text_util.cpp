/*
 * Turns arbitrary bytes and JSON values into text fit for messages and documents. The UTF-8
 * functions walk their input with one shared validator, utf8_sequence, and move on by a single
 * byte wherever it returns 0, so they get through malformed input without failing. Character tests
 * are plain ASCII comparisons and don't depend on the locale.
 */
#include "update/text_util.h"

#include <cstdint>

namespace quillmarsh::update::text {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the valid UTF-8 sequence starting at `i`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // The caller must ensure i < s.size(). Lead bytes C0 and C1 are refused below, which rules out
    // two-byte overlong forms; the longer ones are caught from the decoded value.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    std::uint32_t cp;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC. ED A0 80 decodes
        // to 0xD800, a surrogate, and is rejected after the loop.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

}  // namespace

// Text holding both kinds of quote is put in single quotes with the inner ones escaped. Bytes from
// 0x80 up pass through unchecked, so invalid UTF-8 stays invalid here; an escape byte 0x1B becomes
// \x1b.
std::string repr(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            static const char* hex = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    out += quote;
    return out;
}

std::string repr_value(const Json& value) {
    if (value.is_string()) return repr(value.get_ref<const std::string&>());
    if (value.is_null()) return "null";
    // The replace handler substitutes U+FFFD for invalid UTF-8 inside strings, where the default
    // handler would throw.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The result points into the caller's buffer and is valid only as long as that is.
std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < text.size() && chars < max_chars) {
        const std::size_t len = utf8_sequence(text, i);
        // An invalid byte counts as one character, so the loop always advances. Cutting "éa" to
        // one character keeps two bytes.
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
        const std::size_t len = utf8_sequence(bytes, i);
        // One replacement per bad byte: a cut-off E2 82 at the end becomes two U+FFFD. The output
        // can therefore grow past the reserved size.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace quillmarsh::update::text
