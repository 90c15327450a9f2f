/*
 * Turns JSON values and state names into display text; in yes_no whatever is not a boolean, null
 * included, gives the unknown wording.
 */
#include "format.h"

#include <algorithm>

namespace quillmarsh::cli {

std::string text(const Json& value) {
    if (value.is_null()) return "-";
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string yes_no(const Json& value, const char* unknown) {
    if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
    return unknown;
}

std::string words(std::string state) {
    std::replace(state.begin(), state.end(), '_', ' ');
    return state;
}

}  // namespace quillmarsh::cli
