/*
 * Turns text that apt, ClamAV and their files produced into two verdicts, one on pending updates
 * and one on the antivirus. The parsers come first: a caller feeds them raw text, puts what they
 * return into an inputs struct, and passes that to the matching verdict function. Nothing here
 * keeps state or reads the machine, so the current time is an input too. An empty optional means
 * "cannot tell" all the way through and must not be folded into false, because the verdicts treat
 * the two differently.
 */
#include "platform/linux/posture_packages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "utils/text.h"

namespace quillmarsh::os_linux {

namespace {

using text::for_each_line;
using text::lower;
using text::trim_view;

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Despite the name, the whole trimmed text must be digits: "2" gives 2, while "2 x", "-2" and
// empty text give null. The cap of 18 digits keeps the sum below the limit of a long long, so the
// loop cannot overflow.
std::optional<long long> leading_number(std::string_view text) {
    text = trim_view(text);
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "Inst NAME [INSTALLED] (CANDIDATE ARCHIVE, ARCHIVE [ARCH])" and variants
// without the installed version or the architecture.
std::optional<AptUpgrade> parse_inst_line(std::string_view line) {
    // For example, "Inst openssl [3.0.11-1] (3.0.13-1 Debian-Security:12/stable-security [amd64])"
    // gives package openssl, installed 3.0.11-1, candidate 3.0.13-1 and one archive, which sets
    // the security flag.
    constexpr std::string_view prefix = "Inst ";
    if (line.substr(0, prefix.size()) != prefix) return std::nullopt;
    line.remove_prefix(prefix.size());
    AptUpgrade up;
    const auto name_end = line.find(' ');
    up.package = std::string(line.substr(0, name_end));
    // A line that ends after the name is refused here, before name_end + 1 would wrap npos round
    // to 0.
    if (up.package.empty() || name_end == std::string_view::npos) return std::nullopt;
    line.remove_prefix(name_end + 1);
    if (!line.empty() && line.front() == '[') {
        const auto close = line.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        up.installed = std::string(line.substr(1, close - 1));
        line.remove_prefix(close + 1);
        line = trim_view(line);
    }
    if (line.empty() || line.front() != '(') return std::nullopt;
    const auto close = line.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inside = line.substr(1, close - 1);
    const auto version_end = inside.find(' ');
    up.candidate = std::string(inside.substr(0, version_end));
    if (up.candidate.empty()) return std::nullopt;
    // A candidate without any archive still counts as an upgrade, but not as a security one.
    if (version_end == std::string_view::npos) return up;
    inside.remove_prefix(version_end + 1);
    // A trailing " [amd64]" names the architecture, not an archive.
    if (const auto arch = inside.rfind(" [");
        arch != std::string_view::npos && inside.back() == ']')
        inside = inside.substr(0, arch);
    // The last piece has no comma, so its end is set to the size; pos then becomes size + 1 and
    // ends the loop. Empty pieces are dropped.
    std::size_t pos = 0;
    while (pos <= inside.size()) {
        auto comma = inside.find(',', pos);
        if (comma == std::string_view::npos) comma = inside.size();
        const auto archive = trim_view(inside.substr(pos, comma - pos));
        if (!archive.empty()) {
            up.archives.emplace_back(archive);
            // One security archive among several is enough to mark the upgrade.
            if (apt_archive_is_security(archive)) up.security = true;
        }
        pos = comma + 1;
    }
    return up;
}

// Seven names with the default limit read "a, b, c, d, e and 2 more".
std::string name_list(const std::vector<std::string>& names, std::size_t shown = 5) {
    std::string out;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
        if (i) out += ", ";
        out += names[i];
    }
    if (names.size() > shown) out += fmt::format(" and {} more", names.size() - shown);
    return out;
}

// Rounds down and changes to days only from 48 hours on: 47 and a half hours read "47 hours",
// eight and a half days read "8 days".
std::string age_words(std::int64_t seconds) {
    const std::int64_t days = seconds / 86400;
    if (days >= 2) return fmt::format("{} days", days);
    return fmt::format("{} hours", seconds / 3600);
}

}  // namespace

bool apt_archive_is_security(std::string_view archive) {
    // "Label:Version/Suite", "Label:Suite" or "Suite".
    const std::string text = lower(archive);
    // Splits at the last colon, then keeps what follows the last slash:
    // "Ubuntu:22.04/jammy-security" becomes label "ubuntu" and suite "jammy-security", which
    // matches by its ending. "Ubuntu:22.04/jammy-updates" matches neither way.
    const auto colon = text.rfind(':');
    const std::string label = colon == std::string::npos ? std::string() : text.substr(0, colon);
    std::string suite = colon == std::string::npos ? text : text.substr(colon + 1);
    if (const auto slash = suite.rfind('/'); slash != std::string::npos)
        suite = suite.substr(slash + 1);
    return ends_with(suite, "-security") || label.find("security") != std::string::npos;
}

std::optional<AptSimulation> parse_apt_simulation(std::string_view text) {
    AptSimulation out;
    // Upgrades gathered before the summary line count only if that line turns up, since a run that
    // broke off may have listed just some of them. The match is on apt's English wording, so the
    // text must come from a run in that language.
    bool summary = false;
    for_each_line(text, [&](std::string_view raw) {
        const auto line = trim_view(raw);
        if (auto up = parse_inst_line(line)) {
            out.upgrades.push_back(std::move(*up));
            return;
        }
        // "0 upgraded, 0 newly installed, 0 to remove and 2 not upgraded."
        if (line.find(" upgraded, ") != std::string_view::npos &&
            line.find(" newly installed, ") != std::string_view::npos) {
            summary = true;
            // Cuts out what stands between " and " (5 characters) and " not upgraded", here "2". A
            // count that cannot be read leaves kept_back at 0 and does not spoil the summary.
            const auto and_at = line.rfind(" and ");
            const auto not_at = line.rfind(" not upgraded");
            if (and_at != std::string_view::npos && not_at != std::string_view::npos &&
                not_at > and_at) {
                if (auto kept = leading_number(line.substr(and_at + 5, not_at - and_at - 5)))
                    out.kept_back = static_cast<int>(*kept);
            }
        }
    });
    if (!summary) return std::nullopt;
    return out;
}

// The first check that returns decides, so their order is the ranking of reasons. `ok` starts out
// null and stays null on the two exits that only set a reason.
PatchVerdict patch_verdict(const PatchInputs& in) {
    PatchVerdict out;
    out.reboot_required = in.reboot_required;
    // A refresh stamped later than now, as after the clock was set back, gets age 0 instead of a
    // negative one.
    if (in.last_refresh)
        out.refresh_age_seconds = std::max<std::int64_t>(0, in.now - *in.last_refresh);
    if (in.simulation)
        for (const auto& up : in.simulation->upgrades)
            if (up.security) out.pending_security.push_back(up.package);

    // A pending restart is known whatever apt says.
    if (in.reboot_required) {
        out.ok = false;
        out.reason = in.reboot_packages.empty()
                         ? "An installed update needs a restart to take effect."
                         : fmt::format("An installed update ({}) needs a restart to take effect.",
                                       name_list(in.reboot_packages));
        return out;
    }
    // Must come before the test of pending_security: without a simulation that list is empty
    // because nobody could ask, not because nothing waits.
    if (!in.simulation) {
        out.reason = "The package manager could not be asked which updates are waiting.";
        return out;
    }
    // An update that was found is a definite no however old the lists are. Their age matters only
    // below, where it decides whether an empty answer can be believed.
    if (!out.pending_security.empty()) {
        out.ok = false;
        out.reason =
            fmt::format("{} waiting to be installed: {}.",
                        out.pending_security.size() == 1
                            ? std::string("1 security update is")
                            : fmt::format("{} security updates are", out.pending_security.size()),
                        name_list(out.pending_security));
        return out;
    }
    if (!in.has_lists) {
        out.ok = false;
        out.reason = "This computer has never downloaded the list of available updates.";
        return out;
    }
    if (!out.refresh_age_seconds) {
        out.reason = "When the list of available updates was last downloaded is not known.";
        return out;
    }
    // Exactly seven days (604800 seconds) still passes; one second more fails and reads "7 days".
    if (*out.refresh_age_seconds > APT_REFRESH_MAX_AGE_SECONDS) {
        out.ok = false;
        out.reason = fmt::format(
            "The list of available updates was last downloaded {} ago, so new security updates "
            "may be missing.",
            age_words(*out.refresh_age_seconds));
        return out;
    }
    // Reached only with an answer from apt, no security update in it and lists refreshed within
    // the limit. Ordinary upgrades and kept_back do not count against the machine.
    out.ok = true;
    return out;
}

ClamavConfig parse_clamav_config(std::string_view clamd_conf, std::string_view freshclam_conf) {
    ClamavConfig out;
    // Compares the whole first word, so "LocalSocketGroup" is not taken for "LocalSocket". Only a
    // value starting with "/" is stored; anything else leaves the earlier value or the struct's
    // default in place, and a later match overwrites an earlier one.
    const auto read = [](std::string_view text, std::string_view key, std::string& value) {
        for_each_line(text, [&](std::string_view raw) {
            const auto line = trim_view(raw);
            if (line.empty() || line.front() == '#') return;
            const auto space = line.find_first_of(" \t");
            if (space == std::string_view::npos || line.substr(0, space) != key) return;
            const auto rest = trim_view(line.substr(space + 1));
            if (!rest.empty() && rest.front() == '/') value = std::string(rest);
        });
    };
    read(clamd_conf, "LocalSocket", out.local_socket);
    read(clamd_conf, "DatabaseDirectory", out.database_directory);
    // freshclam writes where clamd reads; when both name it, freshclam's is
    // where the fresh signatures land.
    read(freshclam_conf, "DatabaseDirectory", out.database_directory);
    return out;
}

std::optional<std::int64_t> parse_cvd_build_time(std::string_view header) {
    constexpr std::string_view magic = "ClamAV-VDB:";
    if (header.substr(0, magic.size()) != magic) return std::nullopt;
    // Looks only at the fixed-size header and stops at a NUL, so signature data behind it cannot
    // add fields.
    header = header.substr(0, std::min<std::size_t>(header.size(), 512));
    const auto nul = header.find('\0');
    if (nul != std::string_view::npos) header = header.substr(0, nul);
    header = trim_view(header);
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        auto colon = header.find(':', pos);
        if (colon == std::string_view::npos) colon = header.size();
        fields.push_back(header.substr(pos, colon - pos));
        pos = colon + 1;
    }
    // "ClamAV-VDB" is field 0 and the build time field 8, so nine fields are needed before
    // fields[8] may be read.
    if (fields.size() < 9) return std::nullopt;
    const auto stime = leading_number(fields[8]);
    // Before ClamAV existed, or absurdly far on: not a time.
    if (!stime || *stime < 946684800LL || *stime > 32503680000LL) return std::nullopt;
    return *stime;
}

ClamdState clamd_state_from_reply(std::optional<std::string_view> reply) {
    if (!reply) return ClamdState::NotRunning;
    // The reply's terminator is stripped first, so "PONG\n" and "PONG" with a NUL both match. An
    // empty reply is not null and ends up as Unknown.
    std::string_view text = *reply;
    while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
    return text == "PONG" ? ClamdState::Answered : ClamdState::Unknown;
}

AntivirusVerdict clamav_verdict(const ClamavInputs& in) {
    AntivirusVerdict out;
    if (!in.scanner_installed && !in.daemon_installed) {
        out.present = false;
        out.reason = "No antivirus this agent can check (ClamAV) is installed.";
        return out;
    }
    out.present = true;
    if (in.database_built)
        out.database_age_seconds = std::max<std::int64_t>(0, in.now - *in.database_built);

    // Definite problems and mere doubt are kept apart because a problem wins: a stopped daemon
    // with a database of unknown age is unhealthy, not undetermined. Only when there is no problem
    // does doubt leave `healthy` null.
    std::vector<std::string> problems;
    bool unknown = false;
    // A missing daemon is tested before its state, so at most one complaint about the service is
    // made.
    if (!in.daemon_installed)
        problems.push_back("its scanning service (clamav-daemon) is not installed");
    else if (in.daemon == ClamdState::NotRunning)
        problems.push_back("its scanning service (clamav-daemon) is not running");
    else if (in.daemon == ClamdState::Unknown)
        unknown = true;
    if (!out.database_age_seconds)
        unknown = true;
    else if (*out.database_age_seconds > CLAMAV_DATABASE_MAX_AGE_SECONDS)
        problems.push_back(fmt::format("its virus signatures are {} old (freshclam updates them)",
                                       age_words(*out.database_age_seconds)));

    // Two problems are joined into one sentence, as in "ClamAV is installed but its scanning
    // service (clamav-daemon) is not running and its virus signatures are 9 days old (freshclam
    // updates them)."
    if (!problems.empty()) {
        out.healthy = false;
        std::string joined;
        for (std::size_t i = 0; i < problems.size(); ++i)
            joined += (i ? " and " : "") + problems[i];
        out.reason = "ClamAV is installed but " + joined + ".";
    } else if (unknown) {
        out.reason = "Whether ClamAV is running with fresh signatures could not be told.";
    } else {
        out.healthy = true;
    }
    return out;
}

}  // namespace quillmarsh::os_linux
