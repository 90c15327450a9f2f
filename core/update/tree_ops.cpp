#include "update/tree_ops.h"

#include <system_error>

namespace fs = std::filesystem;

namespace quillmarsh::update::tree_ops {

void move(const fs::path& src, const fs::path& dst) {
    if (rename_within(src, dst)) return;
    // Across file systems: copy whole, then remove the source; a copy that
    // fails half-way leaves nothing behind at the destination.
    try {
        copy_any(src, dst);
    } catch (...) {
        std::error_code ec;
        fs::remove_all(dst, ec);
        throw;
    }
    fs::remove_all(src);
}

}  // namespace quillmarsh::update::tree_ops
