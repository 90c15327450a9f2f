// Opens a system settings page in the user's desktop session.
#pragma once

#include <string>

#include "platform/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class OsSettingsBackend : public Backend {
  public:
    // `opened`, `pane`, `where`, `reason`, `argv`, `dry_run`.
    virtual Json open_pane(const std::string& pane) = 0;
    virtual bool available() = 0;
};

}  // namespace quillmarsh::platform_dispatch
