// Small text helpers the update modules share: literals in messages, safe
// cutting of UTF-8 text, and repairing bytes that are not UTF-8 before they
// reach a JSON document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::update::text {

// A value written as a literal in a message: text between single quotes (double
// quotes when the text holds a single quote and no double quote), with control
// characters escaped; null as null; anything else as its JSON form.
std::string repr(std::string_view text);
std::string repr_value(const Json& value);

// The value as plain text: text as it stands, anything else as its JSON form.
std::string as_text(const Json& value);

// White space removed from both ends (ASCII white space).
std::string_view strip(std::string_view text);

// The first `max_chars` characters of UTF-8 text; never splits a character.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// The bytes as valid UTF-8, each invalid sequence replaced by U+FFFD. Output of
// other programs and file names may be any bytes; a JSON writer refuses them.
std::string to_utf8(std::string_view bytes);

// Lower-case ASCII letters.
std::string ascii_lower(std::string_view text);

}  // namespace quillmarsh::update::text
