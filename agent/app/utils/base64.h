// Standard Base64 (RFC 4648 alphabet, with padding), read strictly: text that
// signs or binds something is never "repaired" into a different value.
#pragma once

#include <string>
#include <string_view>

namespace quillmarsh::base64 {

// The bytes of `text`. Throws std::invalid_argument, naming the first fault,
// for a length that is not a whole number of quads, a character outside the
// alphabet (white space included), or padding anywhere but the end. The
// message shows at most the one offending character.
std::string decode_strict(std::string_view text);

}  // namespace quillmarsh::base64
