// Regular-expression checks for tests. std::regex costs seconds of compile
// time in every unit that instantiates it; the tests that need one call these,
// which instantiate it once, in the support library. ECMAScript syntax.
#pragma once

#include <string>
#include <vector>

namespace quillmarsh::testing {

// True when `pattern` matches the whole of `text`.
bool regex_full_match(const std::string& text, const std::string& pattern);
// True when `pattern` matches somewhere in `text`.
bool regex_search(const std::string& text, const std::string& pattern);
// Capture group `group` of every non-overlapping match of `pattern` in `text`,
// in order.
std::vector<std::string> regex_find_all(const std::string& text, const std::string& pattern,
                                        int group = 0);

}  // namespace quillmarsh::testing
