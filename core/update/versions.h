// Release version order.
//
// Versions are parsed into a sort key and compared arithmetically, never as
// text: 0.10.0 is newer than 0.9.0. Grammar (after trimming white space):
//
//   release  := digits ("." digits)*
//   version  := release ( ("-" | "+" | ".") [A-Za-z0-9.]+ )?
//
// When several splits match, the release is the longest run of numbers after
// which the rest still matches: 1.2.3.rc1 is 1.2.3 with suffix rc1, "1.2." is 1
// with suffix "2.". Any suffix makes a pre-release, whichever separator
// introduced it (1.2.3+build5 is older than 1.2.3).
//
// A version that cannot be parsed raises VersionError, which callers treat as a
// reason neither to offer nor to install; never as an answer.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::update::versions {

// Not an AgentError: callers catch it by name and turn it into a refusal.
class VersionError : public std::invalid_argument {
  public:
    explicit VersionError(const std::string& message) : std::invalid_argument(message) {}
};

// One piece of a pre-release suffix. Numbers are kept as decimal digits without
// leading zeros so that any length compares exactly.
struct PreReleasePiece {
    int kind = 1;       // 0: all digits; 1: text (lower case, possibly empty)
    std::string value;  // digits without leading zeros ("0" for zero), or the text

    bool operator==(const PreReleasePiece&) const = default;
};

// The sort key of a version.
struct VersionKey {
    std::vector<std::string> release;  // decimal runs without leading zeros
    int final_flag = 1;                // 1 without a suffix, 0 with one
    std::vector<PreReleasePiece> pre;  // empty without a suffix

    bool operator==(const VersionKey&) const = default;
};

// The key of `value`, which must be JSON text. Raises VersionError "version
// must be a string" for anything else (null included) and "cannot parse
// version %r" for text outside the grammar.
VersionKey parse_version(const Json& value);

// -1, 0 or 1 as `left` is older than, equal to or newer than `right`. The left
// side is parsed first, so its error wins when both are bad.
int compare(const Json& left, const Json& right);

// True exactly when compare(candidate, current) is 1. Raises what compare does.
bool is_newer(const Json& candidate, const Json& current);

// The release list extended with zeros on the right to `length` runs.
std::vector<std::string> _padded(const std::vector<std::string>& release, std::size_t length);

}  // namespace quillmarsh::update::versions
