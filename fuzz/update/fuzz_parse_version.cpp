// Any text either parses to a key that orders consistently, or is refused with
// VersionError; nothing else may escape.
#include <cstddef>
#include <cstdint>
#include <string>

#include "update/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace v = quillmarsh::update::versions;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const quillmarsh::Json value = text;
        v::parse_version(value);
        if (v::compare(value, value) != 0) __builtin_trap();
        // Appending a suffix never makes a version newer than itself.
        if (v::compare(quillmarsh::Json(text + "-rc"), value) == 1) __builtin_trap();
    } catch (const v::VersionError&) {
    }
    return 0;
}
