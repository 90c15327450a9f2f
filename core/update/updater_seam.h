// The service's door to this machine's updater backend: hand off an install,
// ask for a rollback, release the kept previous version, describe. Every
// call loads the backend through platform dispatch; a missing backend always
// answers, never raises.
#pragma once

#include <functional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::update::updater_seam {

inline constexpr const char* NO_UPDATER = "no updater for this system";
inline constexpr const char* NO_BACKEND_REASON =
    "This build of Quillmarsh has no updater for the system it is running on, so it can download "
    "and check an update but not install it.";

using Installer = std::function<Json(const Json& staged)>;

// The backend's install callable, or an empty function when there is none.
Installer installer() noexcept;
Json roll_back(const Json& marker, const std::string& state_dir);
Json discard_previous(const Json& marker, const std::string& state_dir);
Json describe() noexcept;

}  // namespace quillmarsh::update::updater_seam
