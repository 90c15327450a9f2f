// `quillmarsh-agent posture [--json] [--refresh]` shows the device checks;
// `quillmarsh-agent posture --fix CHECK` opens the settings panel that fixes
// one: the service names the pane, and this program, running in the
// person's session with the person's rights, starts the panel there.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "utils/json.h"

namespace CLI {
class App;
}

namespace quillmarsh::cli {

struct PostureOptions {
    bool json = false;
    bool refresh = false;
    std::string fix;  // a check id ("screen_lock") or a signal name ("os_patch_ok")
};

CLI::App* add_posture_command(CLI::App& app, PostureOptions& options);

// One IPC call that prints its own failure and answers null.
using Ask = std::function<std::optional<Json>(const std::string& method, const Json& payload)>;
// Turns the service's open_os_setting answer into the opened panel (the
// platform's session opener by default).
using SessionOpener = std::function<Json(const Json& service_answer)>;

// The exit code the command adds (0 when all went well).
int run_posture_command(const PostureOptions& options, std::ostream& out, std::ostream& err,
                        const Ask& ask, SessionOpener open = {});

// The signal open_os_setting is asked for: the first of the check's signals
// that has a settings pane, else `wanted` itself when it is such a signal.
// Null when neither names anything.
std::optional<std::string> signal_to_fix(const Json& checks, const std::string& wanted);

}  // namespace quillmarsh::cli
