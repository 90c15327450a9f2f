// Installs a staged, verified update through a process outside the service.
#pragma once

#include <functional>
#include <string>

#include "os_specific/backends/backend.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class UpdaterBackend : public Backend {
  public:
    using Installer = std::function<Json(const Json& staged)>;

    virtual Installer installer() = 0;
    virtual Json roll_back(const Json& marker, const std::string& state_dir) = 0;
    virtual Json discard_previous(const Json& marker, const std::string& state_dir) = 0;
    virtual Json describe() = 0;
    virtual bool available() = 0;
};

}  // namespace quillmarsh::platform_dispatch
