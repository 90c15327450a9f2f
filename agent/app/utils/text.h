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
// ASCII letters lowered / raised; every other byte as it is.
std::string lower(std::string_view text);
std::string upper(std::string_view text);

}  // namespace quillmarsh::text
