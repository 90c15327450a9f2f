/*
 * Collects what a Linux machine shows about its disk encryption, firewall, release, updates and
 * antivirus, and returns it as one JSON object. LinuxPosture asks the host through the functions
 * in its Sources, which host_sources fills, and passes the raw text or bytes to parsers that open
 * no files themselves. An answer that could not be had travels upwards as an empty optional, and
 * collect leaves that signal out instead of reporting false. The apt answer is the state kept
 * between collections, shared under its own mutex.
 */
#include "platform/linux/posture.h"

#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/backends/posture_probe.h"
#include "platform/linux/netlink.h"
#include "utils/log_router.h"
#include "utils/process_stop.h"
#include "utils/text.h"

namespace quillmarsh::os_linux {

namespace {

log_router::Logger posture_logger() {
    return log_router::get_logger("posture", "linux");
}

using text::trim;

// A run of spaces counts as one separator, so no empty fields come out. The views point into the
// caller's line and must not outlive it.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        const std::size_t start = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        if (pos > start) out.push_back(line.substr(start, pos - start));
    }
    return out;
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_octal(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + static_cast<long>(i) + 1,
                        text.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            // Three octal digits make one byte: "\040" is 0*64 + 4*8 + 0 = 32, a space. A
            // backslash without three such digits after it is kept as it stands.
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
    // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow.
    // Longer numbers are refused without looking at their value.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Because this is noexcept, anything that still escaped guarded_probe would end the process and
// not reach the catch block in collect.
template <class T, class F>
T guarded(const char* name, T fallback, F&& probe) noexcept {
    return platform_dispatch::guarded_probe(posture_logger(), name, std::move(fallback),
                                            std::forward<F>(probe));
}

// --- netlink ---------------------------------------------------------------

std::uint32_t read_u32(const char* p) {
    // Copied byte by byte because the position in the buffer need not be aligned for a 32-bit
    // read. Netlink headers are in host byte order, so nothing is swapped.
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// nf_tables puts its numbers in network byte order, unlike the netlink headers around them. The
// bytes are read as unsigned, since a negative char would spread its sign over the upper bits.
std::uint32_t read_be32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

// The value is a view into the dump, so the buffer has to stay alive while attributes are in use.
struct Attr {
    std::uint16_t type;
    std::string_view value;
};

// The attributes of one message body; null when one overruns the body.
std::optional<std::vector<Attr>> parse_attrs(std::string_view body) {
    std::vector<Attr> out;
    while (body.size() >= NLA_HDRLEN) {
        std::uint16_t len, type;
        std::memcpy(&len, body.data(), 2);
        std::memcpy(&type, body.data() + 2, 2);
        // The length counts the attribute's own header. A smaller one would make the subtraction
        // below wrap round, and a zero would keep the loop on the same spot for good.
        if (len < NLA_HDRLEN || len > body.size()) return std::nullopt;
        // The mask strips the nested and byte-order flags, so that the type compares equal to the
        // plain NFTA constants.
        out.push_back({static_cast<std::uint16_t>(type & NLA_TYPE_MASK),
                       body.substr(NLA_HDRLEN, len - NLA_HDRLEN)});
        // Attributes start on four-byte boundaries, so one of length 9 is followed by the next at
        // 12. The last may come without its padding, which is why a step past the end finishes the
        // loop and is no error.
        const std::size_t step = NLA_ALIGN(len);
        if (step >= body.size()) break;
        body.remove_prefix(step);
    }
    return out;
}

// Kernel names arrive with their closing NUL, which would otherwise stay in the string and break
// comparisons with ordinary text.
std::string attr_text(std::string_view value) {
    const auto nul = value.find('\0');
    return std::string(nul == std::string_view::npos ? value : value.substr(0, nul));
}

// Here attrs begins behind both the netlink and the nfnetlink header, and is a view into the dump
// as well.
struct Message {
    std::uint16_t type;
    int family;
    std::string_view attrs;
};

// Walks a dump answer. Null unless it ended with NLMSG_DONE and carried no
// error or interrupted-dump mark.
std::optional<std::vector<Message>> parse_netlink_dump(std::string_view bytes) {
    std::vector<Message> out;
    while (bytes.size() >= NLMSG_HDRLEN) {
        // The header holds its length at offset 0, its type at 4 and its flags at 6.
        const std::uint32_t len = read_u32(bytes.data());
        std::uint16_t type, flags;
        std::memcpy(&type, bytes.data() + 4, 2);
        std::memcpy(&flags, bytes.data() + 6, 2);
        if (len < NLMSG_HDRLEN || len > bytes.size()) return std::nullopt;
        // The kernel sets this mark when the rules changed during the dump, so the list may mix
        // old and new. Such an answer is dropped whole.
        if (flags & NLM_F_DUMP_INTR) return std::nullopt;
        if (type == NLMSG_DONE) return out;
        if (type == NLMSG_ERROR) {
            if (len < NLMSG_HDRLEN + 4) return std::nullopt;
            std::int32_t error;
            std::memcpy(&error, bytes.data() + NLMSG_HDRLEN, 4);
            // An error code of zero is an acknowledgement and the walk goes on.
            if (error != 0) return std::nullopt;
        } else if (type != NLMSG_NOOP) {
            const std::size_t header = NLMSG_HDRLEN + sizeof(nfgenmsg);
            if (len < header) return std::nullopt;
            nfgenmsg gen;
            std::memcpy(&gen, bytes.data() + NLMSG_HDRLEN, sizeof gen);
            out.push_back({type, gen.nfgen_family, bytes.substr(header, len - header)});
        }
        const std::size_t step = NLMSG_ALIGN(len);
        if (step >= bytes.size()) break;
        bytes.remove_prefix(step);
    }
    // The bytes ran out before NLMSG_DONE. A list cut short must not pass for a full one, or a
    // chain lost from it would look like a machine without a firewall.
    return std::nullopt;
}

// The high byte names the netfilter subsystem and the low byte the message within it: subsystem 10
// and message 3 give 0x0a03.
constexpr std::uint16_t nft_type(int message) {
    return static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | message);
}

// One dump request and every answer datagram, until NLMSG_DONE or an error.
std::optional<std::string> netlink_dump(int message) {
    netlink::Socket socket(NETLINK_NETFILTER, std::chrono::seconds(2));
    nfgenmsg gen{};
    // An unspecified family asks for the chains or rules of all families at once; each message
    // then names its own, which the parsers keep.
    gen.nfgen_family = NFPROTO_UNSPEC;
    gen.version = NFNETLINK_V0;
    // A rule set this large is not one we could judge anyway.
    constexpr std::size_t max_total = 32u << 20;
    return socket.dump_bytes(nft_type(message),
                             std::string_view(reinterpret_cast<const char*>(&gen), sizeof gen),
                             max_total);
}

}  // namespace

// --- parsers -----------------------------------------------------------------

std::vector<Mount> parse_mounts(std::string_view mountinfo) {
    std::vector<Mount> out;
    // Maps a mountpoint to its place in the result, so that a later mount on the same point
    // replaces the earlier one without moving the others.
    std::map<std::string, std::size_t> index;
    std::size_t pos = 0;
    while (pos < mountinfo.size()) {
        auto end = mountinfo.find('\n', pos);
        if (end == std::string_view::npos) end = mountinfo.size();
        const auto fields = split_spaces(mountinfo.substr(pos, end - pos));
        pos = end + 1;
        // A lone dash ends a varying number of optional fields, so what follows is found from it
        // and not by a fixed position. In "25 1 8:2 / / rw shared:1 - ext4 /dev/sda2 rw" the dash
        // is field 7, behind the six fixed ones, and type and source come right after it.
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 ||
            fields.end() - dash < 3)
            continue;
        const auto colon = fields[2].find(':');
        if (colon == std::string_view::npos) continue;
        auto major = parse_unsigned(fields[2].substr(0, colon));
        auto minor = parse_unsigned(fields[2].substr(colon + 1));
        if (!major || !minor) continue;
        // Unescaping waits until the line has been split, since a space restored earlier would cut
        // a mountpoint in two.
        Mount mount{*major, *minor, unescape_octal(fields[4]), unescape_octal(*(dash + 1)),
                    unescape_octal(*(dash + 2))};
        // Mounted over: the later mount is the one in force.
        auto [it, fresh] = index.emplace(mount.mountpoint, out.size());
        if (fresh)
            out.push_back(std::move(mount));
        else
            out[it->second] = std::move(mount);
    }
    return out;
}

// Going through parse_mounts means that a root mounted twice, as after an early boot stage, is
// answered with the later mount.
std::optional<RootMount> parse_root_mount(std::string_view mountinfo) {
    for (auto& mount : parse_mounts(mountinfo))
        if (mount.mountpoint == "/")
            return RootMount{mount.major, mount.minor, std::move(mount.fstype),
                             std::move(mount.source)};
    return std::nullopt;
}

MountRole mount_role(const Mount& mount) {
    // The root is tested before the ignored types, so a root on overlay is not passed over. It has
    // no device to judge and ends up as uncertain, which keeps the disks from being called
    // encrypted.
    if (mount.mountpoint == "/") return MountRole::Data;
    static const std::set<std::string> ignored_types = {
        // memory and kernel interfaces
        "tmpfs", "ramfs", "proc", "sysfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "securityfs",
        "debugfs", "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl",
        "autofs", "binfmt_misc", "efivarfs", "rpc_pipefs", "nsfs", "selinuxfs", "nfsd",
        // stacked on filesystems judged on their own
        "overlay", "fuse", "fuseblk",
        // read-only images: snaps, install media
        "squashfs", "iso9660", "udf", "erofs",
        // another machine's disks
        "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "virtiofs", "ceph", "glusterfs"};
    // Comparing rfind at position 0 with 0 is a prefix test, here for types such as "fuse.sshfs";
    // the same form is used throughout.
    if (ignored_types.count(mount.fstype) || mount.fstype.rfind("fuse.", 0) == 0)
        return MountRole::Ignored;
    // Boot files are read before any disk can be unlocked.
    for (const char* boot : {"/boot", "/boot/efi", "/efi", "/boot/firmware"})
        if (mount.mountpoint == boot) return MountRole::Ignored;
    // Media the person plugs in are theirs to carry, not this device's disks.
    for (const char* media : {"/media/", "/run/media/"})
        if (mount.mountpoint.rfind(media, 0) == 0) return MountRole::Ignored;
    // A major number other than 0 belongs to a real device. Btrfs reports 0 but names a source
    // under /dev, so it counts as data too, while a pool source such as "tank/home" falls through
    // to unknown.
    if (mount.major != 0 || mount.source.rfind("/dev/", 0) == 0) return MountRole::Data;
    // Storage pools and the like keep their encryption where we cannot read it.
    return MountRole::Unknown;
}

std::vector<std::pair<std::string, bool>> parse_proc_swaps(std::string_view text) {
    std::vector<std::pair<std::string, bool>> out;
    std::size_t pos = 0;
    bool header = true;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const auto fields = split_spaces(text.substr(pos, end - pos));
        pos = end + 1;
        if (header) {
            header = false;
            if (!fields.empty() && fields[0] == "Filename") continue;
        }
        if (fields.size() < 2) continue;
        out.emplace_back(unescape_octal(fields[0]), fields[1] == "file");
    }
    return out;
}

bool dm_uuid_encrypts(std::string_view uuid) {
    constexpr std::string_view prefix = "CRYPT-";
    if (uuid.substr(0, prefix.size()) != prefix) return false;
    // The kind is the part between the prefix and the next dash: "CRYPT-LUKS2-ab12-home" gives
    // "LUKS2". Without a second dash the count is very large and substr takes the rest of the
    // text.
    const std::string_view kind =
        uuid.substr(prefix.size(), uuid.find('-', prefix.size()) - prefix.size());
    // Verity and integrity mappings check data for changes but leave it readable, so their prefix
    // alone is not enough.
    return !kind.empty() && kind != "VERITY" && kind != "INTEGRITY" && kind != "SUBDEV";
}

std::optional<std::pair<unsigned, unsigned>> parse_dev_numbers(std::string_view text) {
    // A sysfs dev file ends in a newline, which parse_unsigned would refuse; trimmed first,
    // "253:0" gives 253 and 0.
    const std::string value = trim(text);
    const auto colon = value.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto major = parse_unsigned(std::string_view(value).substr(0, colon));
    auto minor = parse_unsigned(std::string_view(value).substr(colon + 1));
    if (!major || !minor) return std::nullopt;
    return std::make_pair(*major, *minor);
}

std::optional<std::vector<NftChain>> parse_chain_dump(std::string_view bytes) {
    auto messages = parse_netlink_dump(bytes);
    if (!messages) return std::nullopt;
    std::vector<NftChain> out;
    for (const auto& message : *messages) {
        if (message.type != nft_type(NFT_MSG_NEWCHAIN)) continue;
        auto attrs = parse_attrs(message.attrs);
        if (!attrs) return std::nullopt;
        // Hook and policy stay empty unless the kernel sends them. A chain without a hook is
        // reached only by jumps from others, and firewall_verdict passes over it for that reason.
        NftChain chain;
        chain.family = message.family;
        for (const auto& attr : *attrs) {
            switch (attr.type) {
                case NFTA_CHAIN_TABLE:
                    chain.table = attr_text(attr.value);
                    break;
                case NFTA_CHAIN_NAME:
                    chain.name = attr_text(attr.value);
                    break;
                case NFTA_CHAIN_TYPE:
                    chain.type = attr_text(attr.value);
                    break;
                case NFTA_CHAIN_POLICY:
                    // A number too short to read fails the whole dump, because a chain without its
                    // policy could turn a blocking firewall into an open one.
                    if (attr.value.size() < 4) return std::nullopt;
                    chain.policy = read_be32(attr.value.data());
                    break;
                case NFTA_CHAIN_HOOK: {
                    // The hook is an attribute that holds attributes, so its value goes through
                    // the same parser once more.
                    auto hook = parse_attrs(attr.value);
                    if (!hook) return std::nullopt;
                    for (const auto& inner : *hook) {
                        if (inner.type != NFTA_HOOK_HOOKNUM) continue;
                        if (inner.value.size() < 4) return std::nullopt;
                        chain.hook = read_be32(inner.value.data());
                    }
                    break;
                }
                default:
                    break;
            }
        }
        out.push_back(std::move(chain));
    }
    return out;
}

std::optional<std::map<ChainKey, std::size_t>> parse_rule_dump(std::string_view bytes) {
    auto messages = parse_netlink_dump(bytes);
    if (!messages) return std::nullopt;
    std::map<ChainKey, std::size_t> out;
    for (const auto& message : *messages) {
        if (message.type != nft_type(NFT_MSG_NEWRULE)) continue;
        auto attrs = parse_attrs(message.attrs);
        if (!attrs) return std::nullopt;
        std::string table, chain;
        for (const auto& attr : *attrs) {
            if (attr.type == NFTA_RULE_TABLE) table = attr_text(attr.value);
            if (attr.type == NFTA_RULE_CHAIN) chain = attr_text(attr.value);
        }
        // Family, table and chain together form the key, since two tables may each have a chain
        // called "input". The first rule of a chain creates its count at zero before adding one.
        ++out[ChainKey{message.family, table, chain}];
    }
    return out;
}

std::optional<bool> firewall_verdict(const std::optional<NftRuleset>& ruleset,
                                     const std::optional<std::string>& legacy_ipv4_tables,
                                     const std::optional<std::string>& legacy_ipv6_tables) {
    // One filtering chain is enough for true. False needs a complete dump and no sign of legacy
    // filter tables; in between the answer stays open.
    if (!ruleset) return std::nullopt;
    for (const auto& chain : ruleset->chains) {
        const bool inet_family = chain.family == NFPROTO_INET || chain.family == NFPROTO_IPV4 ||
                                 chain.family == NFPROTO_IPV6;
        // Only chains hooked to packets addressed to this machine count; one that filters
        // forwarded or outgoing traffic alone does not protect its ports.
        if (!inet_family || !chain.hook || *chain.hook != NF_INET_LOCAL_IN) continue;
        if (!chain.type.empty() && chain.type != "filter") continue;
        // The agent's own tables are passed over, or loading its own rules would make a machine
        // without a firewall report one.
        if (chain.table.rfind(std::string(AGENT_TABLE_PREFIX), 0) == 0) continue;
        auto count = ruleset->rule_counts.find(ChainKey{chain.family, chain.table, chain.name});
        // An empty chain that accepts by default filters nothing and does not count, whereas a
        // drop policy counts even without rules.
        const bool has_rules = count != ruleset->rule_counts.end() && count->second > 0;
        if ((chain.policy && *chain.policy == NF_DROP) || has_rules) return true;
    }
    // Rules in legacy iptables tables are not visible over nftables netlink.
    const auto lists_filter = [](const std::optional<std::string>& names) {
        if (!names) return false;
        std::size_t pos = 0;
        // The position moves one past each line end, so the last line is read with or without a
        // newline and the loop then stops. Whole lines are compared, so a name that merely
        // contains "filter" does not match.
        while (pos <= names->size()) {
            auto end = names->find('\n', pos);
            if (end == std::string::npos) end = names->size();
            if (trim(std::string_view(*names).substr(pos, end - pos)) == "filter") return true;
            pos = end + 1;
        }
        return false;
    };
    // The name shows that a filter table exists but not whether it holds any rules, so neither
    // true nor false would be earned.
    if (lists_filter(legacy_ipv4_tables) || lists_filter(legacy_ipv6_tables)) return std::nullopt;
    return false;
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        const std::string key = line.substr(0, eq);
        if (!std::all_of(key.begin(), key.end(), [](char c) {
                return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            }))
            continue;
        std::string raw = line.substr(eq + 1);
        std::string value;
        // Quotes are taken off, so VERSION_ID="24.04" gives 24.04. A backslash escapes the next
        // character only within double quotes, text behind the closing quote is dropped, and a
        // value whose quote never closes loses its whole line.
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            bool closed = false;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) {
                    value.push_back(raw[++i]);
                } else if (raw[i] == quote) {
                    closed = true;
                    break;
                } else {
                    value.push_back(raw[i]);
                }
            }
            if (!closed) continue;
        } else {
            value = raw;
        }
        // When a key comes twice, the later line wins, as it would in a shell reading the file.
        out[key] = value;
    }
    return out;
}

// --- host access ---------------------------------------------------------------

std::optional<NftRuleset> read_nft_ruleset() {
    // Both dumps have to succeed. Chains without their rule counts would all look empty, and an
    // accepting chain full of rules would then be taken for no firewall.
    auto chains_bytes = netlink_dump(NFT_MSG_GETCHAIN);
    if (!chains_bytes) return std::nullopt;
    auto chains = parse_chain_dump(*chains_bytes);
    if (!chains) return std::nullopt;
    auto rules_bytes = netlink_dump(NFT_MSG_GETRULE);
    if (!rules_bytes) return std::nullopt;
    auto rules = parse_rule_dump(*rules_bytes);
    if (!rules) return std::nullopt;
    return NftRuleset{std::move(*chains), std::move(*rules)};
}

namespace {

// At most 1 MiB of the file; none when it cannot be read whole up to there.
std::optional<std::string> read_text_at(const std::string& full) {
    // O_CLOEXEC keeps the descriptor from programs started meanwhile, and O_NOCTTY keeps a
    // terminal at this path from becoming the controlling one.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    constexpr std::size_t limit = 1u << 20;
    std::string out;
    std::array<char, 8192> chunk;
    bool ok = true;
    // Files under /proc report no useful size, so reading goes on until the end of the file or the
    // limit.
    while (out.size() < limit) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            // An error halfway throws away what was read so far, because a mount table cut short
            // would hide the disks missing from it.
            ok = false;
            break;
        }
        if (got == 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::string> read_head_at(const std::string& full, std::size_t bytes) {
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string out(bytes, '\0');
    std::size_t have = 0;
    while (have < bytes) {
        const ssize_t got = ::read(fd, out.data() + have, bytes - have);
        if (got < 0 && errno == EINTR) continue;
        // Unlike read_text_at, an error here ends the read but keeps what has arrived, so the
        // caller may get fewer bytes than it asked for, or none.
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

std::optional<std::vector<std::string>> list_dir_at(const std::string& full) {
    std::error_code ec;
    std::filesystem::directory_iterator it(full, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        names.push_back(it->path().filename().string());
    }
    // A failed increment also turns the iterator into the end, so the loop stops by itself and the
    // error shows up here.
    if (ec) return std::nullopt;
    // Directories come in no particular order; sorting makes the same content give the same
    // answer.
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::pair<unsigned, unsigned>> block_device_at(const std::string& full) {
    struct stat info {};
    // stat follows links, so a name under /dev/mapper leads to its device node. The numbers come
    // from st_rdev, the device the node stands for, and not from the filesystem that holds the
    // node.
    if (::stat(full.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) return std::nullopt;
    return std::make_pair(static_cast<unsigned>(major(info.st_rdev)),
                          static_cast<unsigned>(minor(info.st_rdev)));
}

std::optional<std::int64_t> mtime_at(const std::string& full) {
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::int64_t>(info.st_mtime);
}

std::optional<std::string> kernel_release() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return std::string(names.release);
}

// Two outcomes are kept apart: nullopt when the program is not found or could not be started, and
// a result when it ran, even if it failed. Callers test ok() for the second.
std::optional<os_posix::CommandResult> run_found_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    const auto program = os_posix::find_program(argv[0]);
    if (!program) return std::nullopt;
    std::vector<std::string> full = argv;
    full[0] = *program;
    os_posix::CommandOptions options;
    // apt reads every package list; on a large system that takes seconds,
    // which a stopping service does not wait for.
    options.timeout = std::chrono::seconds(60);
    options.cancel = &process_stop::flag();
    try {
        return os_posix::run_command(full, options);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// clamd's answer to a ping; none when nothing listens there, an empty text
// when the socket could not be asked.
std::optional<std::string> ping_clamd_at(const std::string& full) {
    sockaddr_un address{};
    // The path and its closing NUL must both fit the address. A longer one is answered with an
    // empty text, since it says nothing about whether the daemon runs.
    if (full.size() >= sizeof address.sun_path) return std::string();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, full.c_str(), full.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string();
    // Closes the socket on every return from here on.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Two seconds for each send and receive, so a daemon that accepts but never answers cannot
    // hold up the whole collection.
    timeval timeout{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Nothing there, or nobody listening: the daemon is not running.
        if (errno == ENOENT || errno == ECONNREFUSED) return std::nullopt;
        return std::string();
    }
    // The "z" form: a NUL ends the command and the answer.
    static constexpr char ping[] = "zPING";
    // The size counts the closing NUL, so six bytes go out, as the "z" form needs. MSG_NOSIGNAL
    // turns a closed peer into an error, where a SIGPIPE could end the process.
    if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof ping))
        return std::string();
    std::string reply;
    std::array<char, 64> chunk;
    // Reading ends at the NUL, at 64 bytes, when the peer closes or on a timeout. Whatever came by
    // then is returned, its NUL included.
    while (reply.size() < 64) {
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reply.append(chunk.data(), static_cast<std::size_t>(got));
        if (reply.find('\0') != std::string::npos) break;
    }
    return reply;
}

}  // namespace

Sources host_sources(const std::string& root) {
    // The root goes in front of every path, the clamd socket included, so a directory tree can
    // stand in for the machine's files. The firewall, the kernel release and started programs
    // still come from the running host. Each lambda holds its own copy of the root.
    Sources sources;
    sources.read_text = [root](const std::string& path) { return read_text_at(root + path); };
    sources.list_dir = [root](const std::string& path) { return list_dir_at(root + path); };
    sources.block_device = [root](const std::string& path) { return block_device_at(root + path); };
    sources.nft_ruleset = read_nft_ruleset;
    sources.kernel_release = kernel_release;
    sources.run = run_found_program;
    sources.mtime = [root](const std::string& path) { return mtime_at(root + path); };
    sources.read_head = [root](const std::string& path, std::size_t bytes) {
        return read_head_at(root + path, bytes);
    };
    sources.clamd_ping = [root](const std::string& socket_path) {
        return ping_clamd_at(root + socket_path);
    };
    // Only collectors of the live machine share the cached apt answer. It is static, so it
    // outlasts any one collector; an answer from the host must not be mixed with the files of
    // another root.
    if (root.empty()) {
        static const auto cache = std::make_shared<AptAnswerCache>();
        sources.apt_cache = cache;
    }
    // Wall-clock seconds, because the results are compared with file times.
    sources.now = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
    };
    return sources;
}

// --- the collector -------------------------------------------------------------

LinuxPosture::LinuxPosture(Sources sources) : sources_(std::move(sources)) {}

std::optional<std::pair<unsigned, unsigned>> LinuxPosture::mount_device(const Mount& mount) {
    if (mount.major != 0) return std::make_pair(mount.major, mount.minor);
    // Filesystems such as btrfs report an anonymous device number; their
    // source names the real one. Overlay, tmpfs or a pool name name none.
    if (mount.source.rfind("/dev/", 0) == 0 && sources_.block_device)
        return sources_.block_device(mount.source);
    return std::nullopt;
}

// Sysfs lists devices by number, so 8:2 becomes /sys/dev/block/8:2, and the search downwards
// starts there at depth 0.
std::optional<bool> LinuxPosture::device_encrypted(std::pair<unsigned, unsigned> device) {
    return backed_by_crypt(
        "/sys/dev/block/" + std::to_string(device.first) + ":" + std::to_string(device.second), 0);
}

// Encrypted when this device is an encrypting dm-crypt mapping, or when
// every device beneath it is. One unencrypted device beneath is enough to
// answer false.
std::optional<bool> LinuxPosture::backed_by_crypt(const std::string& sys_dir, int depth) {
    // The limit ends the recursion even if the links formed a loop. Stopping is answered with
    // "unknown", since nothing was found either way.
    if (depth > 16) return std::nullopt;
    const auto uuid = sources_.read_text(sys_dir + "/dm/uuid");
    // This has to come before the look beneath: under a dm-crypt mapping lies an ordinary
    // partition, which would answer false. A logical volume on top of LUKS has another kind of
    // uuid, so it goes one level down, meets the crypt mapping and becomes true.
    if (uuid && dm_uuid_encrypts(trim(*uuid))) return true;
    // A loop device's data lives in a file on some other filesystem.
    if (sources_.read_text(sys_dir + "/loop/backing_file")) return std::nullopt;
    const auto slaves = sources_.list_dir(sys_dir + "/slaves");
    if (slaves && !slaves->empty()) {
        bool unknown = false;
        for (const auto& name : *slaves) {
            // The names become part of a path, so one with a slash or a leading dot is passed
            // over.
            if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') continue;
            const auto below = backed_by_crypt("/sys/class/block/" + name, depth + 1);
            // A plain device settles the answer at once, even after an unknown one. An unknown is
            // only remembered, because a later device may still prove the answer false.
            if (below && !*below) return false;
            if (!below) unknown = true;
        }
        return unknown ? std::nullopt : std::optional<bool>(true);
    }
    // A mapping with nothing beneath it (an error or zero target) stores
    // nothing we can judge.
    if (uuid) return std::nullopt;
    // A plain disk or partition.
    if (sources_.read_text(sys_dir + "/dev")) return false;
    // Without a dev file there is no such block device in sysfs, so nothing can be said about it.
    return std::nullopt;
}

LinuxPosture::DiskVerdict LinuxPosture::disks() {
    // The answer starts open. One plain entry makes it false whatever else is uncertain, while
    // true needs the root to have been seen and both lists to be empty.
    DiskVerdict out;
    const auto mountinfo = sources_.read_text("/proc/self/mountinfo");
    if (!mountinfo) return out;
    const auto mounts = parse_mounts(*mountinfo);

    // A device mounted in several places, as with btrfs subvolumes, is looked up in sysfs only
    // once. An unknown answer is remembered like any other.
    std::map<std::pair<unsigned, unsigned>, std::optional<bool>> by_device;
    const auto judge_device = [&](std::pair<unsigned, unsigned> device) {
        auto it = by_device.find(device);
        if (it == by_device.end()) it = by_device.emplace(device, device_encrypted(device)).first;
        return it->second;
    };
    std::map<std::string, std::optional<bool>> by_mountpoint;
    bool root_seen = false;
    // An encrypted place leaves no trace here; only the plain and the uncertain ones are listed by
    // name.
    const auto note = [&out](const std::string& where, std::optional<bool> verdict) {
        if (!verdict)
            out.uncertain.push_back(where);
        else if (!*verdict)
            out.plain.push_back(where);
    };
    for (const auto& mount : mounts) {
        const MountRole role = mount_role(mount);
        if (role == MountRole::Ignored) continue;
        if (mount.mountpoint == "/") root_seen = true;
        std::optional<bool> verdict;
        if (role == MountRole::Data)
            if (auto device = mount_device(mount)) verdict = judge_device(*device);
        // Unknown verdicts are stored as well, so that a swap file on such a filesystem is
        // uncertain too and does not take the verdict of a mount further up.
        by_mountpoint[mount.mountpoint] = verdict;
        note(mount.mountpoint, verdict);
    }

    // Swap holds whatever memory held, passwords and keys included.
    // A kernel without swap support has no /proc/swaps.
    if (const auto swaps = sources_.read_text("/proc/swaps")) {
        for (const auto& [path, is_file] : parse_proc_swaps(*swaps)) {
            if (path.rfind("/dev/zram", 0) == 0) continue;  // compressed memory
            std::optional<bool> verdict;
            if (is_file) {
                // A swap file is as safe as the filesystem it lives on.
                std::string best;
                for (const auto& [mountpoint, judged] : by_mountpoint) {
                    // The slash test keeps /var from claiming /variable/swapfile, which shares its
                    // first letters but lies elsewhere.
                    const bool contains = mountpoint == "/" || (path.rfind(mountpoint, 0) == 0 &&
                                                                path.size() > mountpoint.size() &&
                                                                path[mountpoint.size()] == '/');
                    // The longest mountpoint that contains the file wins: with / and /var both
                    // mounted, /var/swapfile takes the verdict of /var.
                    if (contains && mountpoint.size() >= best.size()) {
                        best = mountpoint;
                        verdict = judged;
                    }
                }
            } else if (sources_.block_device) {
                if (auto device = sources_.block_device(path)) verdict = judge_device(*device);
            }
            note("swap " + path, verdict);
        }
    }

    // Without the root filesystem judged, "all encrypted" would be a guess.
    if (!out.plain.empty())
        out.encrypted = false;
    else if (root_seen && out.uncertain.empty())
        out.encrypted = true;
    return out;
}

std::optional<bool> LinuxPosture::firewall_enabled() {
    std::optional<NftRuleset> ruleset;
    if (sources_.nft_ruleset) ruleset = sources_.nft_ruleset();
    // A legacy table file that cannot be read is passed on as empty and counts as no legacy
    // tables, which is how it looks when those modules are not loaded.
    return firewall_verdict(ruleset, sources_.read_text("/proc/net/ip_tables_names"),
                            sources_.read_text("/proc/net/ip6_tables_names"));
}

std::map<std::string, std::string> LinuxPosture::os_release() {
    auto text = sources_.read_text("/etc/os-release");
    // The second path is tried only when the first cannot be read, not when a key is missing from
    // it, so the two files are never merged.
    if (!text) text = sources_.read_text("/usr/lib/os-release");
    if (!text) return {};
    return parse_os_release(*text);
}

PatchVerdict LinuxPosture::patch() {
    PatchInputs in;
    in.now = sources_.now ? sources_.now() : 0;
    if (sources_.read_text("/run/reboot-required")) {
        in.reboot_required = true;
        // A package can be listed more than once; the set drops repeats while the list keeps the
        // order of first appearance.
        std::set<std::string> seen;
        if (auto pkgs = sources_.read_text("/run/reboot-required.pkgs")) {
            std::size_t pos = 0;
            while (pos < pkgs->size()) {
                auto end = pkgs->find('\n', pos);
                if (end == std::string::npos) end = pkgs->size();
                const std::string name = trim(std::string_view(*pkgs).substr(pos, end - pos));
                pos = end + 1;
                if (!name.empty() && seen.insert(name).second) in.reboot_packages.push_back(name);
            }
        }
    }
    // dpkg logs every install and removal: its log changes when the
    // installed packages do, without reading dpkg's own database.
    std::string fingerprint;
    if (sources_.apt_cache && sources_.mtime) {
        // The times are joined into one text with -1 for a missing path, so a file that appears or
        // vanishes changes the fingerprint just as an edit does.
        for (const char* path :
             {"/var/log/dpkg.log", "/var/lib/apt/lists", "/etc/apt/sources.list",
              "/etc/apt/sources.list.d", "/etc/apt/preferences", "/etc/apt/preferences.d"})
            fingerprint += std::to_string(sources_.mtime(path).value_or(-1)) + ";";
        // The lock is given up before apt runs, so nobody waits on it for as long as a minute. Two
        // collectors may then both run apt, and the later answer is kept.
        std::lock_guard<std::mutex> lock(sources_.apt_cache->mutex);
        const auto& cache = *sources_.apt_cache;
        // A cached answer serves for less than an hour and only while the fingerprint matches.
        // Should the clock be set back behind taken_at, the answer is not used, since its age
        // could not be told.
        if (cache.simulation && cache.fingerprint == fingerprint && in.now >= cache.taken_at &&
            in.now - cache.taken_at < 3600)
            in.simulation = cache.simulation;
    }
    if (!in.simulation && sources_.run) {
        // Simulation only: no lock taken, no cache written (the service's
        // file system is read-only), the C locale for apt's own words. New
        // packages count, since a kernel's security fix arrives as one.
        const auto result =
            sources_.run({"apt-get", "-s", "-q", "-o", "Debug::NoLocking=true", "-o",
                          "Dir::Cache::pkgcache=", "-o",
                          "Dir::Cache::srcpkgcache=", "--with-new-pkgs", "upgrade"});
        if (result && result->ok())
            in.simulation = parse_apt_simulation(result->out);
        else if (result)
            posture_logger()->debug("apt-get -s upgrade failed: {}",
                                    os_posix::first_line(result->err));
        // Only a parsed answer is stored. After a failure the next collection asks apt again and
        // does not repeat the failure for an hour.
        if (in.simulation && sources_.apt_cache) {
            std::lock_guard<std::mutex> lock(sources_.apt_cache->mutex);
            // This fingerprint was taken before apt ran. If packages changed during the run, the
            // next one differs and the answer is fetched anew.
            sources_.apt_cache->fingerprint = fingerprint;
            sources_.apt_cache->taken_at = in.now;
            sources_.apt_cache->simulation = in.simulation;
        }
    }
    // apt keeps a list's time as the archive published it, so its newest
    // list is a lower bound on the last refresh; the stamp apt's daily job
    // touches on every successful refresh is exact.
    const std::string lists = "/var/lib/apt/lists";
    if (auto names = sources_.list_dir(lists)) {
        for (const auto& name : *names) {
            const bool release = name.size() > 8 && (name.rfind("_InRelease") + 10 == name.size() ||
                                                     name.rfind("_Release") + 8 == name.size());
            if (!release) continue;
            // Set from the name alone, so lists whose times cannot be read still count as present,
            // only without a refresh time.
            in.has_lists = true;
            if (!sources_.mtime) continue;
            const auto when = sources_.mtime(lists + "/" + name);
            if (when && (!in.last_refresh || *when > *in.last_refresh)) in.last_refresh = when;
        }
    }
    if (sources_.mtime)
        if (const auto stamp = sources_.mtime("/var/lib/apt/periodic/update-success-stamp");
            stamp && (!in.last_refresh || *stamp > *in.last_refresh))
            in.last_refresh = stamp;
    return patch_verdict(in);
}

AntivirusVerdict LinuxPosture::antivirus() {
    ClamavInputs in;
    in.now = sources_.now ? sources_.now() : 0;
    // A file counts as present when its time can be read, so without an mtime source everything
    // looks absent.
    const auto exists = [this](const std::string& path) {
        return sources_.mtime && sources_.mtime(path).has_value();
    };
    in.daemon_installed = exists("/usr/sbin/clamd");
    // An installed daemon counts as a scanner too. With neither, the verdict is given at once,
    // without reading settings or asking a socket.
    in.scanner_installed = in.daemon_installed || exists("/usr/bin/clamscan");
    if (!in.scanner_installed) return clamav_verdict(in);

    // Settings that cannot be read are handed over as empty text, so the socket and directory used
    // below are then whatever parse_clamav_config gives for that.
    const auto config =
        parse_clamav_config(sources_.read_text("/etc/clamav/clamd.conf").value_or(""),
                            sources_.read_text("/etc/clamav/freshclam.conf").value_or(""));
    if (in.daemon_installed && sources_.clamd_ping) {
        const auto reply = sources_.clamd_ping(config.local_socket);
        // No reply at all means the daemon is not running, while an empty text means it could not
        // be asked. Both are passed on as they are, so that the verdict can tell them apart.
        in.daemon = reply ? clamd_state_from_reply(std::string_view(*reply))
                          : clamd_state_from_reply(std::nullopt);
    }
    // The daily database is the one freshclam renews several times a day.
    for (const char* name : {"daily.cld", "daily.cvd"}) {
        if (!sources_.read_head) break;
        const auto head = sources_.read_head(config.database_directory + "/" + name, 512);
        if (!head) continue;
        // Both forms of the database may lie side by side after an update, so the newer build time
        // counts. The first one found is compared with itself.
        if (auto built = parse_cvd_build_time(*head))
            in.database_built = std::max(in.database_built.value_or(*built), *built);
    }
    return clamav_verdict(in);
}

Json LinuxPosture::collect() noexcept {
    try {
        // Each probe runs through guarded with its own empty fallback, so one that fails costs its
        // own signal and leaves the others standing.
        const auto disk = guarded("disk_encrypted", DiskVerdict(), [this] { return disks(); });
        const auto firewall = guarded("firewall_enabled", std::optional<bool>(),
                                      [this] { return firewall_enabled(); });
        const auto release = guarded("os_version", std::map<std::string, std::string>(),
                                     [this] { return os_release(); });
        const auto updates = guarded("os_patch_ok", PatchVerdict(), [this] { return patch(); });
        const auto av = guarded("antivirus", AntivirusVerdict(), [this] { return antivirus(); });
        const auto fstype = guarded("root_fstype", std::optional<std::string>(),
                                    [this]() -> std::optional<std::string> {
                                        // Read again here, apart from disks(), so that the
                                        // filesystem type does not depend on that probe having
                                        // worked.
                                        auto text = sources_.read_text("/proc/self/mountinfo");
                                        auto mount = text ? parse_root_mount(*text) : std::nullopt;
                                        if (!mount) return std::nullopt;
                                        return mount->fstype;
                                    });
        const auto kernel = guarded("kernel_release", std::optional<std::string>(), [this] {
            return sources_.kernel_release ? sources_.kernel_release() : std::nullopt;
        });

        const auto field = [&release](const char* key) -> Json {
            auto it = release.find(key);
            // A missing key and an empty value both become null, so an empty VERSION_ID is not
            // reported as a version.
            return it == release.end() || it->second.empty() ? Json(nullptr) : Json(it->second);
        };
        const auto listed = [](const std::vector<std::string>& items) {
            // Enough to name the problem without shipping a machine inventory.
            Json out = Json::array();
            for (std::size_t i = 0; i < items.size() && i < 10; ++i) out.push_back(items[i]);
            return out;
        };
        const auto optional_json = [](const auto& value) {
            return value ? Json(*value) : Json(nullptr);
        };

        // Undetermined signals are left out.
        Json out = Json::object();
        // At this level a missing key means "not determined", which a reader must not take for
        // false. The raw part below carries its keys in every answer, with null or a false
        // "checked" entry in their place.
        if (disk.encrypted) out["disk_encrypted"] = *disk.encrypted;
        if (firewall) out["firewall_enabled"] = *firewall;
        if (!field("VERSION_ID").is_null()) out["os_version"] = field("VERSION_ID");
        if (updates.ok) out["os_patch_ok"] = *updates.ok;
        if (av.present) out["av_present"] = *av.present;
        if (av.healthy) out["av_healthy"] = *av.healthy;
        Json raw = Json::object();
        raw["collector"] = "linux";
        raw["os_id"] = field("ID");
        raw["os_pretty_name"] = field("PRETTY_NAME");
        raw["kernel_release"] = kernel ? Json(*kernel) : Json(nullptr);
        raw["root_fstype"] = fstype ? Json(*fstype) : Json(nullptr);
        raw["disk_checked"] = disk.encrypted.has_value();
        raw["disk_unencrypted"] = listed(disk.plain);
        raw["disk_undetermined"] = listed(disk.uncertain);
        raw["firewall_checked"] = firewall.has_value();
        raw["patch_source"] = "apt";
        raw["reboot_required"] = updates.reboot_required;
        raw["pending_security_updates"] = listed(updates.pending_security);
        raw["package_lists_age_seconds"] = optional_json(updates.refresh_age_seconds);
        raw["os_patch_reason"] = updates.reason.empty() ? Json(nullptr) : Json(updates.reason);
        // An empty optional does not equal true, so the product is named only when it was really
        // found, not when its presence is unknown.
        raw["av_product"] = av.present == true ? Json("clamav") : Json(nullptr);
        raw["av_database_age_seconds"] = optional_json(av.database_age_seconds);
        raw["av_reason"] = av.reason.empty() ? Json(nullptr) : Json(av.reason);
        out["raw"] = std::move(raw);
        return out;
    } catch (...) {
        // Only allocation can land here; an empty answer is the honest one.
        return Json::object();
    }
}

std::shared_ptr<platform_dispatch::PostureBackend> make_posture_backend() {
    return std::make_shared<LinuxPosture>();
}

}  // namespace quillmarsh::os_linux
