// The extract-tar action on Windows: refused. A Windows release installs
// through its own setup program (the updater backend's install plan), so no
// plan for Windows unpacks an archive, and libarchive is neither shipped nor
// looked for there.
#include <fmt/format.h>

#include "update/steps.h"

namespace quillmarsh::update::steps {

Json extract_tar(const std::filesystem::path& src, const std::filesystem::path&, const Json& step) {
    throw StepFailed(step, fmt::format("cannot unpack {}: on Windows a release installs through "
                                       "its setup program, never from an archive",
                                       src.string()));
}

}  // namespace quillmarsh::update::steps
