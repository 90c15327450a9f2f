// SHA-256 through OpenSSL, the one crypto library: the raw digest for what
// encodes it further (key pins), lower-case hex for what shows or compares it.
#pragma once

#include <string>
#include <string_view>

namespace quillmarsh::digest {

// The 32 bytes of SHA-256 over `data`. Throws std::runtime_error when OpenSSL
// cannot compute it (a broken or restricted library), never a wrong value.
std::string sha256(std::string_view data);

// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

// Bytes as lower-case hexadecimal, two digits each.
std::string hex(std::string_view bytes);

}  // namespace quillmarsh::digest
