// How the command line writes the values of a service answer.
#pragma once

#include <string>

#include "utils/json.h"

namespace quillmarsh::cli {

// A value as the command line prints it: "-" for null, a text as it is,
// anything else as JSON.
std::string text(const Json& value);

// A three-state answer: "yes", "no", or `unknown` when nobody looked.
std::string yes_no(const Json& value, const char* unknown = "unknown");

// A state name as words: "no_apps" reads "no apps".
std::string words(std::string state);

}  // namespace quillmarsh::cli
