// Which security facts this Linux machine can establish: whether dm-crypt
// backs every mounted filesystem that holds data and every swap area, whether
// a firewall rule set filters incoming traffic, the distribution's version,
// whether the package manager has security updates or a restart waiting, and
// whether ClamAV is installed, running and up to date.
//
// Only reads, never raises, never guesses: a signal it cannot determine is
// left out of the answer. The screen lock lives in the desktop session and
// reaches the service through the UI's report (session_lock.h).
//
// Every parser takes text or bytes, so all of it but the reads themselves is
// tested on fixtures. The collector reaches the host only through `Sources`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/backends/posture.h"
#include "platform/linux/posture_packages.h"
#include "platform/posix/command_runner.h"
#include "utils/json.h"

namespace quillmarsh::os_linux {

// --- disk encryption ------------------------------------------------------

struct RootMount {
    unsigned major = 0;
    unsigned minor = 0;
    std::string fstype;
    std::string source;
};

// The mount of "/" in a /proc/<pid>/mountinfo text (the last one listed, the
// one in force); null when there is none.
std::optional<RootMount> parse_root_mount(std::string_view mountinfo);

struct Mount {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountpoint;
    std::string fstype;
    std::string source;
};

// Every mount in a mountinfo text, one per mount point: the last listed, the
// one in force.
std::vector<Mount> parse_mounts(std::string_view mountinfo);

// What a mount holds, for the disk-encryption check.
enum class MountRole {
    Data,     // on this machine's disks: must be encrypted
    Ignored,  // memory, kernel interfaces, network shares, boot files,
              // read-only images, removable media
    Unknown,  // storage whose encryption cannot be read here (a pool, ...)
};
MountRole mount_role(const Mount& mount);

// The swap areas of a /proc/swaps text: (path, is_file).
std::vector<std::pair<std::string, bool>> parse_proc_swaps(std::string_view text);

// A device-mapper uuid that names an encrypting dm-crypt mapping. cryptsetup
// also names its integrity-only mappings (VERITY, INTEGRITY) "CRYPT-"; those
// encrypt nothing.
bool dm_uuid_encrypts(std::string_view uuid);

// "MAJOR:MINOR" as sysfs writes it in a block device's `dev` file.
std::optional<std::pair<unsigned, unsigned>> parse_dev_numbers(std::string_view text);

// --- firewall ---------------------------------------------------------------

struct NftChain {
    int family = 0;
    std::string table;
    std::string name;
    std::optional<std::uint32_t> hook;    // base chains only
    std::optional<std::uint32_t> policy;  // base chains only
    std::string type;                     // "filter", "nat", "route", or empty
};

using ChainKey = std::tuple<int, std::string, std::string>;  // family, table, chain

struct NftRuleset {
    std::vector<NftChain> chains;
    std::map<ChainKey, std::size_t> rule_counts;
};

// Netlink dump answers (concatenated messages) to NFT_MSG_GETCHAIN and
// NFT_MSG_GETRULE. Null on a kernel error, a truncated message or a dump
// that never ended.
std::optional<std::vector<NftChain>> parse_chain_dump(std::string_view bytes);
std::optional<std::map<ChainKey, std::size_t>> parse_rule_dump(std::string_view bytes);

// Tables whose name starts with this are the agent's own and never count as
// the machine's firewall.
inline constexpr std::string_view AGENT_TABLE_PREFIX = "qm_";

// True when a filter base chain on the input hook (ip, ip6 or inet) of a
// table not the agent's drops by default or holds rules. Without such a
// chain: false, unless the legacy iptables filter table is loaded (its rules
// are not visible here), which gives null. An unreadable rule set: null.
std::optional<bool> firewall_verdict(const std::optional<NftRuleset>& ruleset,
                                     const std::optional<std::string>& legacy_ipv4_tables,
                                     const std::optional<std::string>& legacy_ipv6_tables);

// --- version and updates ----------------------------------------------------

// The KEY=value pairs of an os-release text, quotes and escapes removed.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// --- the collector ----------------------------------------------------------

// apt's simulated upgrade takes seconds and posture is collected before every
// connect: its answer is kept while nothing it depends on changed (the
// installed packages, the lists, the sources), for an hour at most.
struct AptAnswerCache {
    std::mutex mutex;
    std::string fingerprint;
    std::int64_t taken_at = 0;
    std::optional<AptSimulation> simulation;
};

struct Sources {
    // A file's contents (bounded), or null when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path)> read_text;
    // The names in a folder, or null when it cannot be listed.
    std::function<std::optional<std::vector<std::string>>(const std::string& path)> list_dir;
    // The device numbers of a block device node.
    std::function<std::optional<std::pair<unsigned, unsigned>>(const std::string& path)>
        block_device;
    // The nftables rule set of this process's network namespace, read over
    // netlink; null when it cannot be read (not privileged, no nftables).
    std::function<std::optional<NftRuleset>()> nft_ruleset;
    std::function<std::optional<std::string>()> kernel_release;
    // Runs a program (argv[0] a bare name, looked up on the system path);
    // null when it is not installed or could not be started.
    std::function<std::optional<os_posix::CommandResult>(const std::vector<std::string>& argv)> run;
    // A file's modification time in seconds since the epoch; null when absent.
    std::function<std::optional<std::int64_t>(const std::string& path)> mtime;
    // The first bytes of a file, or null when it cannot be read.
    std::function<std::optional<std::string>(const std::string& path, std::size_t bytes)> read_head;
    // What clamd answered PING on its socket; null when nothing listens.
    std::function<std::optional<std::string>(const std::string& socket_path)> clamd_ping;
    std::function<std::int64_t()> now;
    // Shared by every collector of this process on the real host; none in
    // tests, so fixtures never see each other's answers.
    std::shared_ptr<AptAnswerCache> apt_cache;
};

// The real host. `root` prefixes every file path (fixture trees in tests).
Sources host_sources(const std::string& root = "");

// Both dumps over a NETLINK_NETFILTER socket; read-only.
std::optional<NftRuleset> read_nft_ruleset();

class LinuxPosture : public platform_dispatch::PostureBackend {
  public:
    explicit LinuxPosture(Sources sources = host_sources());

    // `disk_encrypted`, `firewall_enabled`, `os_version`, `os_patch_ok`,
    // `av_present`, `av_healthy` when each could be determined, and `raw`
    // (with the reasons in plain words).
    Json collect() noexcept override;

    struct DiskVerdict {
        std::optional<bool> encrypted;
        std::vector<std::string> plain;      // mount points and swap areas
        std::vector<std::string> uncertain;  // whose encryption is unknown
    };
    DiskVerdict disks();
    std::optional<bool> disk_encrypted() { return disks().encrypted; }
    std::optional<bool> firewall_enabled();
    std::map<std::string, std::string> os_release();
    PatchVerdict patch();
    std::optional<bool> os_patch_ok() { return patch().ok; }
    AntivirusVerdict antivirus();

  private:
    std::optional<bool> backed_by_crypt(const std::string& sys_dir, int depth);
    std::optional<std::pair<unsigned, unsigned>> mount_device(const Mount& mount);
    std::optional<bool> device_encrypted(std::pair<unsigned, unsigned> device);

    Sources sources_;
};

std::shared_ptr<platform_dispatch::PostureBackend> make_posture_backend();

}  // namespace quillmarsh::os_linux
