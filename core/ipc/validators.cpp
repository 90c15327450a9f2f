/*
 * Checks single JSON values from a request and returns them as plain C++ types, throwing
 * IpcValidationError otherwise. Identifiers such as keys, codes and versions go through token(),
 * which trims and allows printable ASCII only, while free text is decoded to code points so that
 * limits count characters, not bytes. Some input is adjusted instead of refused: counts are
 * clamped to their maximum and log lines are shortened and cleaned.
 */
#include "ipc/validators.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <cmath>

namespace quillmarsh::ipc::validators {
namespace {

// The message is sent back to the caller as the error text, so the messages name the field and the
// rule but not the offending value. Being noreturn, it can end a function that must return a
// value.
[[noreturn]] void refuse(const std::string& message) {
    throw IpcValidationError(message);
}

// Code points of a UTF-8 text that came out of the frame decoder (which
// guarantees well-formed input, apart from escaped lone surrogates).
std::vector<std::uint32_t> code_points(std::string_view text) {
    std::vector<std::uint32_t> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        // need is the number of continuation bytes after the lead byte. For C3 A9 it is 1, and
        // (0x03 << 6) | 0x29 gives U+00E9.
        std::size_t need = b0 < 0x80 ? 0 : b0 < 0xE0 ? 1 : b0 < 0xF0 ? 2 : 3;
        std::uint32_t cp = need == 0   ? b0
                           : need == 1 ? (b0 & 0x1F)
                           : need == 2 ? (b0 & 0x0F)
                                       : (b0 & 0x07);
        // The size check keeps a sequence cut short at the end from being read past the text.
        for (std::size_t k = 1; k <= need && i + k < text.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += need + 1;
    }
    return out;
}

// The inverse of code_points: U+FFFD, for instance, becomes EF BF BD.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Takes code points, not bytes: 0x80 to 0x9F are control characters as code points but ordinary
// continuation bytes inside UTF-8 text.
bool is_control(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// The reference points into value, as does a view trimmed from it, so callers copy the text before
// value goes away.
const std::string& text_of(const Json& value, std::string_view field) {
    if (!value.is_string()) refuse(fmt::format("{} must be a text", field));
    return value.get_ref<const std::string&>();
}

// Printable ASCII without spaces: what keys, codes and versions are made of.
std::string token(const Json& value, std::string_view field, std::size_t max_chars) {
    const std::string_view text = text::trim_view(text_of(value, field));
    if (text.empty()) refuse(fmt::format("{} must not be empty", field));
    // Bytes equal characters for anything that passes, since the loop below admits ASCII only.
    // Trimming came first, so surrounding blanks do not count.
    if (text.size() > max_chars)
        refuse(fmt::format("{} is longer than {} characters", field, max_chars));
    for (char c : text) {
        // Bytes from 0x80 up are refused whether char is signed or not: they are either negative,
        // and so below 0x20, or above 0x7F.
        if (c <= 0x20 || c >= 0x7F) refuse(fmt::format("{} holds characters it cannot", field));
    }
    return std::string(text);
}

}  // namespace

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string validate_method(const Json& value) {
    if (!value.is_string()) refuse("method must be a text");
    const std::string& name = value.get_ref<const std::string&>();
    // The empty test must precede front(), which is undefined on an empty string. "get_posture"
    // passes; "Get", "_x" and "2x" do not.
    bool ok = !name.empty() && name.size() <= MAX_METHOD_CHARS && name.front() >= 'a' &&
              name.front() <= 'z';
    for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (!ok) refuse("invalid method name");
    return name;
}

bool validate_bool(const Json& value, std::string_view field) {
    if (!value.is_boolean()) refuse(fmt::format("{} must be true or false", field));
    return value.get<bool>();
}

std::string validate_choice(const Json& value, std::string_view field,
                            const std::vector<std::string_view>& choices) {
    // The match is exact, without trimming or case folding. A value that is no text gets the same
    // message as an unknown choice.
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        for (auto choice : choices) {
            if (choice == text) return text;
        }
    }
    std::string list;
    for (auto choice : choices) list += (list.empty() ? "" : ", ") + std::string(choice);
    refuse(fmt::format("{} must be one of {}", field, list));
}

std::string validate_choice(const Json& value, std::string_view field,
                            const std::map<std::string, std::string>& keys_of) {
    std::vector<std::string_view> keys;
    // The views point into the map's own keys, so no text is copied; the message lists them in the
    // map's sorted order.
    for (const auto& [key, pane] : keys_of) keys.push_back(key);
    return validate_choice(value, field, keys);
}

int validate_count(const Json& value, std::string_view field, int fallback, int maximum) {
    if (value.is_null()) return fallback;
    const std::string message = fmt::format("{} must be a whole number", field);
    long long count = 0;
    if (value.is_number_integer()) {
        // Values above the long long range would turn negative in the next line and be refused as
        // such; returning here clamps them like any other large count.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > 1ull << 62) return maximum;
        count = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        // 5.0 is accepted as 5, while 5.5, NaN and Infinity are refused.
        if (!std::isfinite(d) || d != std::floor(d)) refuse(message);
        if (d > maximum) return maximum;
        count = static_cast<long long>(d);
    } else {
        refuse(message);
    }
    if (count < 0) refuse(fmt::format("{} must not be negative", field));
    return count > maximum ? maximum : static_cast<int>(count);
}

std::string validate_text(const Json& value, std::string_view field, std::size_t max_chars) {
    const std::string& text = text_of(value, field);
    // Trimming serves only this blank test. The limit below applies to the whole text, and the
    // text is returned untrimmed.
    if (text::trim_view(text).empty()) refuse(fmt::format("{} must not be empty", field));
    const auto points = code_points(text);
    if (points.size() > max_chars)
        refuse(fmt::format("{} is longer than {} characters", field, max_chars));
    for (auto cp : points) {
        if (is_control(cp)) refuse(fmt::format("{} must not contain control characters", field));
    }
    return text;
}

std::vector<std::string> validate_log_lines(const Json& value, std::size_t max_lines,
                                            std::size_t max_chars) {
    if (!value.is_array()) refuse("log_lines must be a list of texts");
    // Every item is checked, including those skipped below, so one wrong item refuses the whole
    // list.
    for (const auto& item : value) {
        if (!item.is_string()) refuse("log_lines must be a list of texts");
    }
    // The newest lines are at the end and are the ones kept: with 250 items and a limit of 200,
    // the first 50 are skipped.
    const std::size_t skip = value.size() > max_lines ? value.size() - max_lines : 0;
    std::vector<std::string> lines;
    lines.reserve(value.size() - skip);
    for (std::size_t i = skip; i < value.size(); ++i) {
        const auto points = code_points(value[i].get_ref<const std::string&>());
        std::string line;
        // Long lines are cut, not refused. Each control character is replaced one for one, so a
        // line break inside an item cannot start a new line in the log.
        for (std::size_t k = 0; k < points.size() && k < max_chars; ++k)
            append_utf8(line, is_control(points[k]) ? 0xFFFD : points[k]);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string validate_provisioning_key(const Json& value) {
    return token(value, "provisioning_key", MAX_PROVISIONING_KEY_CHARS);
}

std::string validate_enrollment_code(const Json& value) {
    return token(value, "enrollment_code", MAX_ENROLLMENT_CODE_CHARS);
}

std::string validate_principal(const Json& value) {
    const std::string_view text = text::trim_view(text_of(value, "user_principal"));
    if (text.empty()) refuse("user_principal must not be empty");
    // Names may hold non-ASCII letters, so this does not use token() and counts code points.
    const auto points = code_points(text);
    if (points.size() > MAX_PRINCIPAL_CHARS)
        refuse(fmt::format("user_principal is longer than {} characters", MAX_PRINCIPAL_CHARS));
    for (auto cp : points) {
        if (is_control(cp) || cp == ' ' || cp == 0xA0)
            refuse("user_principal must not contain spaces or control characters");
    }
    return std::string(text);
}

std::string validate_version(const Json& value) {
    const std::string text = token(value, "version", MAX_VERSION_CHARS);
    const auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    // token() has refused empty text, so front() is valid. "1.4.2-beta+7" passes; "-1" and ".1"
    // fail here, and "1/2" fails in the loop below.
    if (!alnum(text.front())) refuse("version must start with a letter or digit");
    for (char c : text) {
        if (!alnum(c) && c != '.' && c != '-' && c != '+' && c != '_')
            refuse("version holds characters it cannot");
    }
    return text;
}

}  // namespace quillmarsh::ipc::validators
