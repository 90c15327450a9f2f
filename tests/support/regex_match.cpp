/*
 * Compiles the pattern afresh on each call, so a malformed one throws std::regex_error to the
 * caller.
 */
#include "support/regex_match.h"

#include <regex>

namespace quillmarsh::testing {

bool regex_full_match(const std::string& text, const std::string& pattern) {
    return std::regex_match(text, std::regex(pattern));
}

bool regex_search(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

std::vector<std::string> regex_find_all(const std::string& text, const std::string& pattern,
                                        int group) {
    // Kept in a named local because the iterator holds a pointer to it for the whole loop.
    const std::regex expression(pattern);
    std::vector<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it)
        out.push_back((*it)[group].str());
    return out;
}

}  // namespace quillmarsh::testing
