// Field validators for IPC requests: every value an unprivileged caller sends
// passes one of these before it reaches the controller, so nothing unchecked
// flows on into file paths, command arguments or broker requests.
//
// Each takes the raw JSON value (null when the member is absent) and returns
// the cleaned value, or raises IpcValidationError. The message is sent back as
// the response's error text, so it names the field and never repeats the
// value (which may be a credential).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::ipc::validators {

// Method names are lower-case words joined by underscores.
inline constexpr std::size_t MAX_METHOD_CHARS = 64;
inline constexpr std::size_t MAX_PROVISIONING_KEY_CHARS = 512;
inline constexpr std::size_t MAX_ENROLLMENT_CODE_CHARS = 128;
// An e-mail style principal can be 320 characters (64 + @ + 255).
inline constexpr std::size_t MAX_PRINCIPAL_CHARS = 320;
inline constexpr std::size_t MAX_VERSION_CHARS = 64;

// The name to look up; "method must be a text" or "invalid method name".
std::string validate_method(const Json& value);

// Only a JSON boolean.
bool validate_bool(const Json& value, std::string_view field);

// The value when it is one of `choices` (a text that equals a member).
std::string validate_choice(const Json& value, std::string_view field,
                            const std::vector<std::string_view>& choices);
template <std::size_t N>
std::string validate_choice(const Json& value, std::string_view field,
                            const std::array<std::string_view, N>& choices) {
    return validate_choice(value, field,
                           std::vector<std::string_view>(choices.begin(), choices.end()));
}
std::string validate_choice(const Json& value, std::string_view field,
                            const std::map<std::string, std::string>& keys_of);

// A whole number of at least 0; null gives `fallback`; above `maximum` is
// clamped to it (asking for more log than we keep is not an error). Booleans,
// fractions, texts and negatives are refused.
int validate_count(const Json& value, std::string_view field, int fallback, int maximum);

// A non-empty text of at most `max_chars` characters with no control
// characters (C0, DEL or C1). Nothing is cut or cleaned: a caller that sends
// an over-long or control-bearing value is refused, so a question id or an
// access request is never silently changed on its way to the operators.
std::string validate_text(const Json& value, std::string_view field, std::size_t max_chars);

// A list of texts. Only the last `max_lines` are kept (the newest), each cut to
// `max_chars` characters, with C0 and C1 control characters (tab and line
// breaks included) replaced by U+FFFD so one line can never pose as several in
// the service's log.
std::vector<std::string> validate_log_lines(const Json& value, std::size_t max_lines,
                                            std::size_t max_chars);

// Credentials and identifiers: surrounding white space trimmed; present but
// empty is refused, never taken as absent.
std::string validate_provisioning_key(const Json& value);
std::string validate_enrollment_code(const Json& value);
std::string validate_principal(const Json& value);
std::string validate_version(const Json& value);

// Characters (code points) in a UTF-8 text.
std::size_t count_chars(std::string_view text) noexcept;

}  // namespace quillmarsh::ipc::validators
