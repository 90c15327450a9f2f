// Small ASCII text helpers shared by parsers of tool output, headers and
// configuration values. Locale-independent: the C locale's white space and
// letters, whatever locale the process runs in.
#pragma once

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
