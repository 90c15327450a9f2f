// The UTF-8 repair helpers now live in utils/text.h; this name stays only for
// sources that still include it.
#pragma once

#include "utils/text.h"

namespace quillmarsh::support {
using text::make_utf8;
using text::to_utf8;
}  // namespace quillmarsh::support
