/*
 * Trims, changes case and checks domain names byte by byte against fixed ASCII ranges, keeping no
 * state; the copying trim goes through the view form.
 */
#include "utils/text.h"

namespace quillmarsh::text {
namespace {

constexpr std::string_view SPACE = " \t\n\r\f\v";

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
    // Length of the label being read, reset at each dot. A dot that arrives at zero is refused, so
    // "a..b" and ".a" fail, while "a." leaves the loop at zero and passes with its trailing dot.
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

}  // namespace quillmarsh::text
