// The licensing documents shipped beside the UI program, rendered from the
// catalogue: BOM.md (the bill of materials), NOTICE.md (the notices),
// THIRD_PARTY_LICENSES.md (every full text) and licenses/<atom>.txt.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "catalogue.h"

namespace quillmarsh::licensing {

// (path relative to the output folder, content), in a fixed order.
using Documents = std::vector<std::pair<std::string, std::string>>;

// The documents for the programs of one platform ("linux", "windows",
// "macos"): the records that ship there and the texts of their licences.
Documents render_documents(const std::string& product_version,
                           const std::string& platform = build_platform(),
                           const Catalogue& all = ALL_COMPONENTS(),
                           const LicenceTable& texts = LICENSE_TEXTS());

}  // namespace quillmarsh::licensing
