#include "device_key.h"

#include "identity/wg_keys.h"

namespace quillmarsh::device_key {

KeyPair reuse_or_generate(const std::optional<std::string>& stored, const Generator& generate) {
    if (stored && !stored->empty()) {
        if (auto public_key = wg_keys::public_from_private(*stored))
            return KeyPair{*stored, *public_key, false};
    }
    auto pair = generate();
    // A stored text that is not a key is replaced: the tunnel could never use it.
    return KeyPair{pair.private_key, pair.public_key, stored.has_value() && !stored->empty()};
}

std::string fingerprint(const std::string& public_key) {
    return public_key.substr(0, 8) + "…";
}

}  // namespace quillmarsh::device_key
