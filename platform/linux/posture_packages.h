// What the package manager and the antivirus say about this Linux machine:
// whether security updates wait to be installed, and whether ClamAV is
// installed, running and fed with fresh signatures.
//
// Pure: each function takes what a program printed or a file held, so every
// case (including each "cannot tell") is tested on recorded text. The reads
// themselves live in the collector (posture.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmarsh::os_linux {

// --- apt ---------------------------------------------------------------------

// One "Inst" line of `apt-get -s upgrade`: the package, the installed version
// (empty for a package the upgrade would newly install), the candidate and
// the archives that offer it ("Debian-Security:12/bookworm-security").
struct AptUpgrade {
    std::string package;
    std::string installed;
    std::string candidate;
    std::vector<std::string> archives;
    bool security = false;
};

struct AptSimulation {
    std::vector<AptUpgrade> upgrades;
    int kept_back = 0;  // "N not upgraded" of the summary line
};

// True when an archive label of an Inst line names a security suite
// ("...-security", or a label saying Security).
bool apt_archive_is_security(std::string_view archive);

// Null unless the text ends with apt's summary line ("N upgraded, N newly
// installed, ..."): an interrupted or failed run says nothing about what is
// pending.
std::optional<AptSimulation> parse_apt_simulation(std::string_view text);

// A package-list refresh older than this leaves the machine's view of
// pending updates too old to call it up to date.
inline constexpr std::int64_t APT_REFRESH_MAX_AGE_SECONDS = 7 * 24 * 3600;

struct PatchInputs {
    // Null when apt could not be asked or its answer could not be read.
    std::optional<AptSimulation> simulation;
    bool reboot_required = false;
    std::vector<std::string> reboot_packages;  // /run/reboot-required.pkgs
    // Whether any package list was ever downloaded, and the latest time a
    // refresh is known to have succeeded (seconds since the epoch).
    bool has_lists = false;
    std::optional<std::int64_t> last_refresh;
    std::int64_t now = 0;
};

struct PatchVerdict {
    std::optional<bool> ok;
    std::string reason;  // plain words when `ok` is false or null
    std::vector<std::string> pending_security;
    std::optional<std::int64_t> refresh_age_seconds;
    bool reboot_required = false;
};

PatchVerdict patch_verdict(const PatchInputs& inputs);

// --- ClamAV --------------------------------------------------------------------

// The settings clamd and freshclam read ("Name value" lines; later wins).
struct ClamavConfig {
    std::string local_socket = "/run/clamav/clamd.ctl";
    std::string database_directory = "/var/lib/clamav";
};
ClamavConfig parse_clamav_config(std::string_view clamd_conf, std::string_view freshclam_conf);

// The build time (seconds since the epoch) in the 512-byte header of a
// .cvd/.cld signature database: "ClamAV-VDB:date:version:sigs:level:md5:
// dsig:builder:stime". Null when the header is not one.
std::optional<std::int64_t> parse_cvd_build_time(std::string_view header);

enum class ClamdState {
    Answered,    // PONG on its socket
    NotRunning,  // no socket, or nobody listening on it
    Unknown,     // asked, but the answer says nothing (time-out, other text)
};
ClamdState clamd_state_from_reply(std::optional<std::string_view> reply);

// Signatures older than this are what ClamAV itself warns about.
inline constexpr std::int64_t CLAMAV_DATABASE_MAX_AGE_SECONDS = 7 * 24 * 3600;

struct ClamavInputs {
    bool scanner_installed = false;  // clamscan or clamd
    bool daemon_installed = false;   // clamd
    ClamdState daemon = ClamdState::Unknown;
    std::optional<std::int64_t> database_built;  // newest daily/main build time
    std::int64_t now = 0;
};

struct AntivirusVerdict {
    std::optional<bool> present;
    std::optional<bool> healthy;
    std::string reason;
    std::optional<std::int64_t> database_age_seconds;
};

// Absent software is reported absent (present false, healthy left
// undetermined): whether that fails is the organisation's requirement to
// decide, not a failure of ours to invent.
AntivirusVerdict clamav_verdict(const ClamavInputs& inputs);

}  // namespace quillmarsh::os_linux
