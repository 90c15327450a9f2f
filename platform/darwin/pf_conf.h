// macOS: the packet filter evaluates only the anchors its main configuration
// names, so the kill switch's and the host policy's anchors do nothing until
// /etc/pf.conf references them, the kill switch's first (its blocks must be
// seen before any host rule lets the same traffic through).
//
// The edit is the smallest that works: our two `anchor` lines at the end of
// the file, where filter rules belong, every other line kept as it was. The
// new file is checked with `pfctl -n` before it replaces the old one, and the
// main ruleset is reloaded from it only then, so a file pf would refuse never
// takes the place of one it accepts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/backends/pf_conf.h"
#include "platform/posix/command_runner.h"

namespace quillmarsh::os_darwin {

inline constexpr const char* PF_CONF = "/etc/pf.conf";
inline constexpr const char* KILL_SWITCH_ANCHOR = "qm_killswitch";
inline constexpr const char* HOST_POLICY_ANCHOR = "qm_agent";
inline constexpr const char* PF_WIRING_FAILED_REASON =
    "Quillmarsh couldn't set this device's firewall up.";

struct WiredPfConf {
    std::string text;
    bool changed = false;
};

// `text` referencing both anchors, the kill switch's before the host
// policy's; the same text, unchanged, when it already does. Lines of ours in
// the wrong order are moved, never doubled.
WiredPfConf wire_anchors(const std::string& text);

struct PfConfOptions {
    std::filesystem::path path = PF_CONF;
    std::string pfctl = "/sbin/pfctl";
    // Runs one program; the real runner by default.
    std::function<os_posix::CommandResult(const std::vector<std::string>&)> run;
};

std::shared_ptr<platform_dispatch::FirewallBootstrapBackend> make_pf_conf_backend(
    PfConfOptions options = {});

}  // namespace quillmarsh::os_darwin
