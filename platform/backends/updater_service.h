// Installs a staged, verified update through a process outside the service.
//
// The service calls installer, roll_back, discard_previous and describe. The
// updater program calls plan, rollback_plan, retained_installer and available:
// a backend describes its install and its rollback as plans (ordered lists of
// update steps), which the updater prints or executes, so the printed plan is
// always the one that runs.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/backends/backend.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace quillmarsh::platform_dispatch {

class UpdaterBackend : public Backend {
  public:
    using Installer = std::function<Json(const Json& staged)>;
    // Whether a path exists on this host. Absent when only a plan is printed:
    // a printed plan must not depend on the machine it is printed on.
    using PathExists = std::function<bool(const std::string& path)>;

    virtual Installer installer() = 0;
    virtual Json roll_back(const Json& marker, const std::string& state_dir) = 0;
    virtual Json discard_previous(const Json& marker, const std::string& state_dir) = 0;
    virtual Json describe() = 0;
    virtual bool available() = 0;

    // The install plan for a staged update: a map with `steps`, `previous_path`
    // (where the previous version is kept), `install_root` (the tree being
    // replaced) and `disruptive_from` (name of the first step that disturbs
    // the running agent; absent means every step does). `now` is the wall
    // clock in epoch seconds, absent when only printing. A backend that cannot
    // plan raises, and nothing is installed.
    virtual Json plan(const Json& staged, const std::string& running_version,
                      const std::string& state_dir, const PathExists& exists,
                      std::optional<double> now,
                      const std::optional<std::string>& previous_installer) {
        (void)staged, (void)running_version, (void)state_dir, (void)exists, (void)now,
            (void)previous_installer;
        throw AgentError("this updater backend cannot plan an install");
    }

    // The plan that undoes the update a pending-update marker describes: a map
    // with `steps`, `possible` (absent counts as true) and `reason`.
    virtual Json rollback_plan(const Json& marker, const std::string& state_dir,
                               const PathExists& exists, std::optional<double> now) {
        (void)marker, (void)state_dir, (void)exists, (void)now;
        return Json{{"possible", false},
                    {"reason", "this updater backend cannot roll back"},
                    {"steps", Json::array()}};
    }

    // Where an installer of `running_version` would be kept, for backends that
    // keep the previous version as its installer; nullopt from a backend that
    // keeps none. The caller uses the path only when something exists there.
    virtual std::optional<std::string> retained_installer(const std::string& state_dir,
                                                          const std::string& running_version) {
        (void)state_dir, (void)running_version;
        return std::nullopt;
    }
};

}  // namespace quillmarsh::platform_dispatch
