// Small text helpers shared by parsers of tool output, headers and
// configuration values, and by messages that quote what they were given.
// Locale-independent: the C locale's white space and letters, whatever
// locale the process runs in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmarsh::text {

// Without leading and trailing space, tab, newline, carriage return, form
// feed and vertical tab.
std::string trim(std::string_view text);
// The same without copying: a view into `text`.
std::string_view trim_view(std::string_view text);
// ASCII letters lowered / raised; every other byte as it is.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// A DNS name as resolvers and resolver managers take it: labels of letters,
// digits, hyphens and underscores, 1 to 63 each, 253 in all, one trailing
// dot allowed. Anything else (space, a wildcard, a port, a control
// character) never reaches a tool's argument or a resolver file.
bool is_domain_name(std::string_view name);

// A text written as a literal in a message (the %r of the log format): between
// single quotes, with a quote and a backslash escaped by a backslash, and
// control characters as \n, \r, \t or \xNN, so a value from outside can
// neither end the quote early nor break the log line.
std::string repr(std::string_view text);

// The first `max_chars` characters of UTF-8 text; never splits a character.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// `bytes` with every sequence that is not valid UTF-8 (overlong forms,
// surrogates and code points past U+10FFFF included) replaced by U+FFFD. Host
// text (logs, file names, other programs' output) may be any bytes; a JSON
// writer refuses them.
std::string to_utf8(std::string_view bytes);
// The same in place; text that is valid already (the usual case) is not
// copied.
void make_utf8(std::string& text);

// Calls `each` with every line of `text`, without its newline; a last line
// without one counts too.
template <class F>
void for_each_line(std::string_view text, F&& each) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

}  // namespace quillmarsh::text
