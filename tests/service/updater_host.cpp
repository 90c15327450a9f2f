// The updater program as the self-update end-to-end test starts it: the
// updater's own run() in a process of its own, over the Linux backend with
// its install root and service manager moved into the test's folder.
//
//   updater_host --root DIR --service-state FILE -- UPDATER-ARGUMENTS
//
// The service manager is two shell commands: stop writes "stopped" to FILE;
// start writes "running" and then "runs" whatever tree is installed, which
// writes its start beacon with the version in its bin/agent, unless that
// build is one that never does (its bin/agent says "silent").
#include <iostream>
#include <string>
#include <vector>

#include "platform/linux/updater_backend.h"
#include "platform/platform_dispatch.h"
#include "update/rollback.h"
#include "updater.h"

namespace pd = quillmarsh::platform_dispatch;
namespace ol = quillmarsh::os_linux;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::string root, service_state, state_dir;
    std::size_t at = 0;
    for (; at + 1 < args.size() && args[at] != "--"; at += 2) {
        if (args[at] == "--root") {
            root = args[at + 1];
        } else if (args[at] == "--service-state") {
            service_state = args[at + 1];
        } else {
            break;
        }
    }
    if (at >= args.size() || args[at] != "--" || root.empty() || service_state.empty()) {
        std::cerr << "usage: updater_host --root DIR --service-state FILE -- ARGS\n";
        return 64;
    }
    const std::vector<std::string> rest(args.begin() + static_cast<long>(at) + 1, args.end());
    for (std::size_t i = 0; i + 1 < rest.size(); ++i)
        if (rest[i] == "--state-dir") state_dir = rest[i + 1];

    ol::LinuxUpdaterOptions o;
    o.install_root = root;
    o.updater = "/nonexistent/quillmarsh-agent-updater";
    // Paths reach the shell as arguments, never as script text.
    o.stop_command = {"/bin/sh", "-c", "echo stopped > \"$1\"", "sh", service_state};
    o.start_command = {"/bin/sh",
                       "-c",
                       "echo running > \"$1\"; v=$(cat \"$2\"); case $v in *silent*) exit 0;; "
                       "esac; printf '{\"version\": \"%s\", \"started_at\": %s, \"pid\": null}' "
                       "\"$v\" \"$(date +%s.%N)\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"",
                       "sh",
                       service_state,
                       root + "/bin/agent",
                       quillmarsh::update::rollback::beacon_path(state_dir).string()};
    o.run_unit = [](const std::string&,
                    const std::vector<std::string>&) -> quillmarsh::os_posix::CommandResult {
        throw std::runtime_error("the updater starts no other updater");
    };
    o.systemd_booted = [] { return true; };
    o.beacon_timeout = 3;
    pd::ScopedBackendOverride backend(pd::BackendKind::Updater,
                                      std::make_shared<ol::LinuxUpdater>(o));
    return quillmarsh::updater::run(rest, std::cout, std::cerr);
}
