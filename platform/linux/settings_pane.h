// Opening a system settings panel in the person's own desktop session.
//
// The service runs as root with no session, so it only names the pane (one
// of four fixed tokens); the person's desktop program or command line, which
// runs in the session with the person's rights, turns the token into one of
// the fixed commands below and starts it. No text from a request ever
// reaches a command line: an unknown token opens nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::os_linux {

// The sentence that tells the person where to look when nothing could be
// opened. Empty for an unknown token.
std::string pane_where(const std::string& pane);
bool is_known_pane(const std::string& pane);

// The command for a pane: the first candidate whose program `has_program`
// finds, those made for the session's desktop (XDG_CURRENT_DESKTOP, e.g.
// "ubuntu:GNOME" or "KDE") before the others. Null when none is installed.
std::optional<std::vector<std::string>> choose_pane_command(
    const std::string& pane, const std::string& current_desktop,
    const std::function<bool(const std::string& program)>& has_program);

// Starts argv (argv[0] looked up on this process's PATH) detached from this
// process, in its own session, with this process's environment. Answers an
// empty text when it started, else why not.
std::string start_detached(const std::vector<std::string>& argv);

// What the person's program does with the service's answer to
// open_os_setting: when the service asks for the pane to be opened in the
// session, choose and start the command (not in dry-run) and answer
// `opened`, `pane`, `where`, `reason`, `argv`, `dry_run` as the service
// would have. Any other answer is returned as it came. Nothing is started
// from a process raised to root with sudo or pkexec.
Json open_pane_in_session(const Json& service_answer);

}  // namespace quillmarsh::os_linux
