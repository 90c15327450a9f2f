/*
 * Rewrites the packet filter's main configuration so that it names both anchors, then has pfctl
 * load it. ensure() reads the file and wire_anchors() computes the new text without touching the
 * host; a changed text goes on to a candidate file, the pfctl check, the rename and the reload, in
 * that order. The host-mutation guard comes before even the read.
 */
#include "platform/darwin/pf_conf.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <system_error>

#include "utils/atomic_io.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace quillmarsh::os_darwin {
namespace {

// Stripped by exact comparison on a rewrite, so after a change to this text the old line would
// stay in files already wired.
constexpr const char* WIRING_COMMENT =
    "# Quillmarsh Agent: the kill switch, then the organisation's host policy";

std::string anchor_line(const char* anchor) {
    return fmt::format("anchor \"{}\"", anchor);
}

// Whether `line` is exactly our reference to `anchor` (spacing aside).
bool references(const std::string& line, const char* anchor) {
    // Nothing may follow the closing quote: an indented anchor "qm_agent" matches, while anchor
    // "qm_agent" all does not and is kept like any foreign line.
    static const std::regex shape(R"re(^\s*anchor\s+"([^"]+)"\s*$)re");
    std::smatch match;
    return std::regex_match(line, match, shape) && match[1] == anchor;
}

class PfConfBackend : public platform_dispatch::FirewallBootstrapBackend {
  public:
    explicit PfConfBackend(PfConfOptions options) : options_(std::move(options)) {
        // Filled in here so that pfctl() can call run without testing it.
        if (!options_.run)
            options_.run = [](const std::vector<std::string>& argv) {
                return os_posix::run_command(argv);
            };
    }

    Json ensure() override {
        dryrun::require_host_mutation("wire the firewall anchors");
        const auto current = atomic_io::read_file(options_.path);
        if (!current)
            throw AgentError(fmt::format("cannot read {}", options_.path.string()),
                             PF_WIRING_FAILED_REASON);
        const WiredPfConf wired = wire_anchors(*current);
        if (!wired.changed) return Json{{"changed", false}};

        // Checked as a file of its own first: pf must accept the whole file.
        const std::filesystem::path candidate = options_.path.string() + ".quillmarsh-new";
        // The candidate sits beside the target, so the rename below stays in one directory and
        // swaps the whole file at once.
        try {
            atomic_io::atomic_write(candidate, wired.text, mode_of(options_.path));
        } catch (const std::system_error& error) {
            throw AgentError(fmt::format("cannot write {}: {}", candidate.string(), error.what()),
                             PF_WIRING_FAILED_REASON);
        }
        const auto checked = pfctl({"-n", "-f", candidate.string()});
        if (!checked.ok()) {
            // The error_code overload keeps a failed removal from throwing in place of pfctl's
            // refusal.
            std::error_code ignored;
            std::filesystem::remove(candidate, ignored);
            throw AgentError(fmt::format("pfctl refused the wired configuration: {}",
                                         os_posix::first_line(checked.err)),
                             PF_WIRING_FAILED_REASON);
        }
        std::error_code moved;
        std::filesystem::rename(candidate, options_.path, moved);
        if (moved)
            throw AgentError(
                fmt::format("cannot replace {}: {}", options_.path.string(), moved.message()),
                PF_WIRING_FAILED_REASON);
        const auto loaded = pfctl({"-f", options_.path.string()});
        if (!loaded.ok())
            throw AgentError(fmt::format("pfctl could not load {}: {}", options_.path.string(),
                                         os_posix::first_line(loaded.err)),
                             PF_WIRING_FAILED_REASON);
        return Json{{"changed", true}};
    }

  private:
    // A program that cannot be started becomes an AgentError here; a non-zero exit is returned,
    // and the caller must test ok().
    os_posix::CommandResult pfctl(std::vector<std::string> args) {
        args.insert(args.begin(), options_.pfctl);
        try {
            return options_.run(args);
        } catch (const std::system_error& error) {
            throw AgentError(fmt::format("cannot run {}: {}", options_.pfctl, error.what()),
                             PF_WIRING_FAILED_REASON);
        }
    }

    // The file keeps its own mode (pf.conf is world-readable on macOS).
    static mode_t mode_of(const std::filesystem::path& path) {
        struct stat info {};
        // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644, which
        // is also the answer when stat fails.
        return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0644;
    }

    PfConfOptions options_;
};

}  // namespace

WiredPfConf wire_anchors(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    std::optional<std::size_t> kill_switch, host_policy;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!kill_switch && references(lines[i], KILL_SWITCH_ANCHOR)) kill_switch = i;
        if (!host_policy && references(lines[i], HOST_POLICY_ANCHOR)) host_policy = i;
    }
    if (kill_switch && host_policy && *kill_switch < *host_policy) return {text, false};

    std::string out;
    // Dropping every line of ours before appending one set moves misplaced lines and removes
    // repeats. Each kept line is written with a newline, so a last line that lacked one gains it.
    for (const auto& line : lines)
        if (line != WIRING_COMMENT && !references(line, KILL_SWITCH_ANCHOR) &&
            !references(line, HOST_POLICY_ANCHOR))
            out += line + "\n";
    out += std::string(WIRING_COMMENT) + "\n";
    out += anchor_line(KILL_SWITCH_ANCHOR) + "\n" + anchor_line(HOST_POLICY_ANCHOR) + "\n";
    return {out, true};
}

std::shared_ptr<platform_dispatch::FirewallBootstrapBackend> make_pf_conf_backend(
    PfConfOptions options) {
    return std::make_shared<PfConfBackend>(std::move(options));
}

}  // namespace quillmarsh::os_darwin
