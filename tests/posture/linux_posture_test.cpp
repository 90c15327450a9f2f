// The Linux posture collector: its parsers on fixtures, the collector on
// fixture trees of /proc and /sys, the nftables reader inside network
// namespaces of the test's own, and one collection on this machine.
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/linux/posture.h"
#include "platform/posix/command_runner.h"
#include "posture/signals.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace ol = quillmarsh::os_linux;
using quillmarsh::Json;
using quillmarsh::testing::read_text;
using quillmarsh::testing::TempDir;
using quillmarsh::testing::write_text;

TEST(LinuxPostureParsers, RootMountFromMountinfo) {
    // Each row reads id, parent, major:minor, root, mount point and options, then optional fields
    // up to a lone "-", then type, source and super options. The "/" row carries one optional
    // field, "shared:1", and the other rows carry none, so type and source have to be found from
    // the dash and not by counting columns. The garbage row must be skipped without spoiling the
    // rest.
    const std::string mountinfo =
        "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
        "28 1 253:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
        "40 28 8:1 / /boot rw - ext4 /dev/sda1 rw\n"
        "41 28 8:3 / /mnt/my\\040disk rw - ext4 /dev/sda3 rw\n"
        "garbage line\n";
    auto root = ol::parse_root_mount(mountinfo);
    ASSERT_TRUE(root);
    // Both numbers come from "253:1" in the third field, not from the source path. The disk check
    // later uses them to find the device's folder under /sys/dev/block.
    EXPECT_EQ(root->major, 253u);
    EXPECT_EQ(root->minor, 1u);
    EXPECT_EQ(root->fstype, "ext4");
    EXPECT_EQ(root->source, "/dev/mapper/vg-root");

    // Mounted over: the last "/" is the one in force.
    auto over = ol::parse_root_mount(mountinfo + "90 28 0:50 / / rw - overlay overlay rw\n");
    // The appended row has the same mount point, so the table now holds two roots. Taking the
    // first would answer 253 and ext4 here.
    ASSERT_TRUE(over);
    EXPECT_EQ(over->major, 0u);
    EXPECT_EQ(over->fstype, "overlay");

    // No "/" row, a major number that is not a number, and empty text all give no value. A caller
    // can therefore tell "unknown" from a real device such as 0:50.
    EXPECT_FALSE(ol::parse_root_mount("22 28 0:21 / /proc rw - proc proc rw\n"));
    EXPECT_FALSE(ol::parse_root_mount("28 1 x:1 / / rw - ext4 /dev/vda rw\n"));
    EXPECT_FALSE(ol::parse_root_mount(""));
}

TEST(LinuxPostureParsers, DmUuidKinds) {
    // The kind word after "CRYPT-" decides: LUKS1, LUKS2, PLAIN and BITLK count, while VERITY,
    // INTEGRITY and SUBDEV do not. A bare "CRYPT-" names no kind and a lower-case prefix does not
    // match, so both are false. A new kind belongs in this table with its expected answer.
    const std::pair<const char*, bool> rows[] = {
        {"CRYPT-LUKS2-3f6c0a1b2c3d4e5f60718293a4b5c6d7-luks-3f6c", true},
        {"CRYPT-LUKS1-0123456789abcdef0123456789abcdef-root", true},
        {"CRYPT-PLAIN-cryptswap", true},
        {"CRYPT-BITLK-0123-data", true},
        {"CRYPT-VERITY-0123456789abcdef-root", false},  // integrity only
        {"CRYPT-INTEGRITY-0123-data", false},
        {"CRYPT-SUBDEV-0123-luks_dif", false},
        {"LVM-Wq1aXyZ0123456789", false},
        {"mpath-3600508b400105e210000900000490000", false},
        {"CRYPT-", false},
        {"crypt-luks2-lowercase", false},
        {"", false},
    };
    for (const auto& [uuid, encrypts] : rows)
        EXPECT_EQ(ol::dm_uuid_encrypts(uuid), encrypts) << uuid;
    // The trailing newline is accepted because the kernel's dev files end in one. A missing colon
    // or letters in place of digits give no value, never a partial pair.
    EXPECT_EQ(ol::parse_dev_numbers("253:1\n"), std::make_pair(253u, 1u));
    EXPECT_FALSE(ol::parse_dev_numbers("253"));
    EXPECT_FALSE(ol::parse_dev_numbers("a:b"));
}

TEST(LinuxPostureParsers, OsRelease) {
    // The rows cover the shell quoting that os-release allows: double quotes, single quotes, none,
    // and backslash escapes inside double quotes.
    const auto fields = ol::parse_os_release(
        "# comment\n"
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
        "NAME='Debian GNU/Linux'\n"
        "VERSION_ID=\"12\"\n"
        "ID=debian\n"
        "QUOTED=\"a \\\"b\\\" c\"\n"
        "BROKEN=\"never closed\n"
        "lower=ignored\n"
        "=nothing\n");
    EXPECT_EQ(fields.at("PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(fields.at("NAME"), "Debian GNU/Linux");
    EXPECT_EQ(fields.at("VERSION_ID"), "12");
    EXPECT_EQ(fields.at("ID"), "debian");
    EXPECT_EQ(fields.at("QUOTED"), "a \"b\" c");
    // A value whose quote never closes drops its key altogether. Keeping the half-read text would
    // report a wrong value where a missing one is honest. Keys in lower case are dropped too.
    EXPECT_EQ(fields.count("BROKEN"), 0u);
    EXPECT_EQ(fields.count("lower"), 0u);
}

// --- netlink fixtures ----------------------------------------------------------

namespace {

// Builds one netlink attribute: a two-byte length, a two-byte type, the value, then zero padding
// to a multiple of four. The value "t" with its terminator is 2 bytes, so the length field says 6
// while the attribute takes up 8.
std::string attr(std::uint16_t type, const std::string& value) {
    std::string out(NLA_HDRLEN, '\0');
    // The length covers header and value but not the padding, so it is taken before the resize
    // below. Counting the padding would hand the parser extra zero bytes as part of the value.
    const std::uint16_t len = static_cast<std::uint16_t>(NLA_HDRLEN + value.size());
    std::memcpy(out.data(), &len, 2);
    std::memcpy(out.data() + 2, &type, 2);
    out += value;
    out.resize(NLA_ALIGN(out.size()), '\0');
    return out;
}

// Netlink strings carry their terminator inside the value, and std::string does not count its own,
// so one is added here.
std::string text(std::uint16_t type, const std::string& value) {
    return attr(type, value + std::string(1, '\0'));
}

// nftables sends its numbers in network byte order, unlike the attribute and message headers,
// which use the machine's own. Hook number 1 must come out as 00 00 00 01 on every machine.
std::string be32(std::uint16_t type, std::uint32_t v) {
    const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return attr(type, std::string(bytes, 4));
}

// Wraps attributes into a whole netlink message, padded so that messages can be joined with plain
// string addition. As with attributes, nlmsg_len leaves the final padding out.
std::string message(std::uint16_t type, int family, const std::string& body,
                    std::uint16_t flags = NLM_F_MULTI) {
    std::string payload;
    // Only nftables messages start with the nfgenmsg that holds the family. DONE and ERROR are
    // netlink's own control messages and have none, so for them the family argument is ignored and
    // the body follows the header directly.
    if (type != NLMSG_DONE && type != NLMSG_ERROR) {
        nfgenmsg gen{};
        gen.nfgen_family = static_cast<std::uint8_t>(family);
        payload.assign(reinterpret_cast<const char*>(&gen), sizeof gen);
    }
    payload += body;
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + payload.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    std::string out(reinterpret_cast<const char*>(&header), sizeof header);
    out += payload;
    out.resize(NLMSG_ALIGN(out.size()), '\0');
    return out;
}

// A netfilter message type holds the subsystem in its high byte and the message in its low byte.
// With subsystem 10 and message 3 this is 0x0a03.
constexpr std::uint16_t NEWCHAIN = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWCHAIN;
constexpr std::uint16_t NEWRULE = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWRULE;

// With a hook this is a base chain, which the kernel runs on packets. Without one it is a regular
// chain reached only by a jump, which has no policy or type, so the policy argument is then
// ignored.
std::string chain(int family, const std::string& table, const std::string& name,
                  std::optional<std::uint32_t> hook, std::uint32_t policy = NF_ACCEPT) {
    std::string body = text(NFTA_CHAIN_TABLE, table) + text(NFTA_CHAIN_NAME, name);
    if (hook) {
        // The nested flag is the top bit of the attribute type, so the hook arrives as 0x8004 and
        // not 4. A parser that compares the raw type without masking the flag would take every
        // chain for one without a hook.
        body += attr(NLA_F_NESTED | NFTA_CHAIN_HOOK,
                     be32(NFTA_HOOK_HOOKNUM, *hook) + be32(NFTA_HOOK_PRIORITY, 0));
        body += be32(NFTA_CHAIN_POLICY, policy) + text(NFTA_CHAIN_TYPE, "filter");
    }
    return message(NEWCHAIN, family, body);
}

// Carries only the table and chain names, with no expressions, because the rule dump is reduced to
// a count for each chain.
std::string rule(int family, const std::string& table, const std::string& name) {
    return message(NEWRULE, family, text(NFTA_RULE_TABLE, table) + text(NFTA_RULE_CHAIN, name));
}

// Ends a multipart dump. The four zero bytes are the status number that closes it, zero meaning no
// error.
std::string done() {
    return message(NLMSG_DONE, 0, std::string(4, '\0'));
}

}  // namespace

TEST(LinuxPostureParsers, NetlinkDumps) {
    // One base chain and one regular chain in a single buffer, so the parser must step from
    // message to message by aligned length and must leave the second chain's hook unset.
    const std::string chains = chain(NFPROTO_INET, "filter", "input", NF_INET_LOCAL_IN, NF_DROP) +
                               chain(NFPROTO_IPV4, "nat", "helper", std::nullopt) + done();
    auto parsed = ol::parse_chain_dump(chains);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 2u);
    EXPECT_EQ((*parsed)[0].family, NFPROTO_INET);
    EXPECT_EQ((*parsed)[0].table, "filter");
    EXPECT_EQ((*parsed)[0].name, "input");
    EXPECT_EQ((*parsed)[0].hook, std::optional<std::uint32_t>(NF_INET_LOCAL_IN));
    EXPECT_EQ((*parsed)[0].policy, std::optional<std::uint32_t>(NF_DROP));
    EXPECT_EQ((*parsed)[0].type, "filter");
    EXPECT_FALSE((*parsed)[1].hook);

    // Incomplete or refused dumps are not an empty rule set.
    EXPECT_FALSE(ol::parse_chain_dump(chain(NFPROTO_INET, "t", "c", std::nullopt)));
    // The closing message is 20 bytes long and needs no padding, so cutting three bytes leaves a
    // header that claims more than the buffer holds. That has to be refused and not read past the
    // end.
    EXPECT_FALSE(ol::parse_chain_dump(chains.substr(0, chains.size() - 3)));
    // Four 0xff bytes are the error number -1, which is how the kernel reports a refused request
    // (EPERM). The text after it stands for the echoed request.
    std::string refused = message(NLMSG_ERROR, 0, std::string("\xff\xff\xff\xff", 4) + "rest");
    EXPECT_FALSE(ol::parse_chain_dump(refused));
    // The kernel sets NLM_F_DUMP_INTR when the rule set changed while it was being dumped. Such a
    // dump may miss or repeat entries, so it is refused even though it is well formed and has its
    // DONE.
    EXPECT_FALSE(ol::parse_chain_dump(message(NEWCHAIN, NFPROTO_INET, text(NFTA_CHAIN_TABLE, "t"),
                                              NLM_F_MULTI | NLM_F_DUMP_INTR) +
                                      done()));
    std::string overrun = chain(NFPROTO_INET, "t", "c", std::nullopt);
    // Skips the 16-byte message header and the 4-byte nfgenmsg to reach the first byte of the
    // first attribute's length. That length was 6 and becomes 127 on a little-endian machine, far
    // beyond the 16 bytes of attributes present.
    overrun[NLMSG_HDRLEN + sizeof(nfgenmsg)] = '\x7f';  // attribute longer than its message
    EXPECT_FALSE(ol::parse_chain_dump(overrun + done()));
    // DONE on its own is a complete dump of nothing: a value holding an empty list. The refused
    // dumps above give no value at all, and the verdict depends on that difference.
    EXPECT_EQ(ol::parse_chain_dump(done())->size(), 0u);

    // Rules are counted by family, table and chain together. The two inet rules add up to 2, while
    // the IPv6 rule in a table and chain of the same names stays apart with 1.
    auto rules = ol::parse_rule_dump(rule(NFPROTO_INET, "filter", "input") +
                                     rule(NFPROTO_INET, "filter", "input") +
                                     rule(NFPROTO_IPV6, "filter", "input") + done());
    ASSERT_TRUE(rules);
    EXPECT_EQ((rules->at(ol::ChainKey{NFPROTO_INET, "filter", "input"})), 2u);
    EXPECT_EQ((rules->at(ol::ChainKey{NFPROTO_IPV6, "filter", "input"})), 1u);
}

TEST(LinuxPostureParsers, FirewallVerdictTable) {
    using ol::NftChain;
    // A filter chain on the local input hook, the only shape that the rows below count as a
    // firewall. Family, table and policy are left open for the rows to vary.
    const auto input = [](int family, const char* table, std::uint32_t policy) {
        return NftChain{family, table, "input", NF_INET_LOCAL_IN, policy, "filter"};
    };
    // The ruleset has no value when nftables could not be read, and legacy4 is the text of the
    // kernel's list of IPv4 iptables tables. An expected answer without a value means
    // undetermined.
    struct Row {
        const char* what;
        std::optional<ol::NftRuleset> ruleset;
        std::optional<std::string> legacy4;
        std::optional<bool> expected;
    };
    // Key for the rule count in the "accepts with rules" row. It must match that row's chain in
    // all three parts, or its 3 rules would belong to no chain and the row would look empty.
    const ol::ChainKey filter_input{NFPROTO_INET, "filter", "input"};
    // An input chain counts when it drops by default or holds at least one rule. The legacy list
    // gives table names only: "filter" shows that rules may exist but not whether they do, so the
    // answer is undetermined. A "nat" table alone says nothing about filtering, so the answer
    // stays false.
    const Row rows[] = {
        {"unreadable", std::nullopt, std::nullopt, std::nullopt},
        {"empty", ol::NftRuleset{}, std::nullopt, false},
        {"input drops by default", ol::NftRuleset{{input(NFPROTO_INET, "filter", NF_DROP)}, {}},
         std::nullopt, true},
        {"input accepts with rules",
         ol::NftRuleset{{input(NFPROTO_INET, "filter", NF_ACCEPT)}, {{filter_input, 3}}},
         std::nullopt, true},
        {"input accepts and is empty (iptables-nft unconfigured)",
         ol::NftRuleset{{input(NFPROTO_INET, "filter", NF_ACCEPT)}, {}}, std::nullopt, false},
        {"ipv4 table counts", ol::NftRuleset{{input(NFPROTO_IPV4, "filter", NF_DROP)}, {}},
         std::nullopt, true},
        {"the agent's own table does not count",
         ol::NftRuleset{{input(NFPROTO_INET, "qm_killswitch", NF_DROP)}, {}}, std::nullopt, false},
        {"output hook does not count",
         ol::NftRuleset{{NftChain{NFPROTO_INET, "f", "out", NF_INET_LOCAL_OUT, NF_DROP, "filter"}},
                        {}},
         std::nullopt, false},
        {"bridge family does not count",
         ol::NftRuleset{{input(NFPROTO_BRIDGE, "filter", NF_DROP)}, {}}, std::nullopt, false},
        {"nat chain on input does not count",
         ol::NftRuleset{{NftChain{NFPROTO_IPV4, "nat", "in", NF_INET_LOCAL_IN, NF_DROP, "nat"}},
                        {}},
         std::nullopt, false},
        {"legacy filter table hides its rules", ol::NftRuleset{}, "nat\nfilter\n", std::nullopt},
        {"legacy nat only", ol::NftRuleset{}, "nat\n", false},
        {"nftables decides before legacy", ol::NftRuleset{{input(NFPROTO_INET, "f", NF_DROP)}, {}},
         "filter\n", true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ol::firewall_verdict(row.ruleset, row.legacy4, std::nullopt), row.expected)
            << row.what;
    // The third argument is the same list for IPv6. A legacy filter table there leaves the answer
    // just as open as one for IPv4.
    EXPECT_EQ(ol::firewall_verdict(ol::NftRuleset{}, std::nullopt, "filter\n"), std::nullopt);
}

// --- fixture trees --------------------------------------------------------------

namespace {

// A made-up machine: a temporary folder stands in for the file system root, and the public fields
// stand in for nftables, programs and clamd. A fresh one answers like a host where nothing can be
// read, so each test adds only what it needs.
class FixtureHost {
  public:
    // Writes the whole file anew with a /proc row and the root row. Call it before mounts(), which
    // reads this file back and appends; called afterwards it would wipe the added rows.
    void mountinfo(const std::string& dev, const std::string& fstype, const std::string& source) {
        write_text(dir / "proc/self/mountinfo", "22 28 0:21 / /proc rw - proc proc rw\n28 1 " +
                                                    dev + " / / rw - " + fstype + " " + source +
                                                    " rw\n");
    }
    // A block device folder: its dev file, dm uuid and slaves.
    void device(const std::string& sys_path, const std::string& dev,
                const std::optional<std::string>& dm_uuid = std::nullopt,
                const std::vector<std::string>& slaves = {}) {
        // The leading slash has to go: joining a path with an absolute one discards the left side,
        // and the fixture would then write into the real /sys.
        const fs::path folder = dir.path() / sys_path.substr(1);
        write_text(folder / "dev", dev + "\n");
        if (dm_uuid) write_text(folder / "dm" / "uuid", *dm_uuid + "\n");
        // Made even when the device has no slaves, so that the bottom of a stack shows an empty
        // folder and not a missing one. A slave entry is only a name here; its own data comes from
        // a separate call to named().
        fs::create_directories(folder / "slaves");
        for (const auto& s : slaves) fs::create_directories(folder / "slaves" / s);
    }
    void named(const std::string& name, const std::string& dev,
               const std::optional<std::string>& dm_uuid = std::nullopt,
               const std::vector<std::string>& slaves = {}) {
        device("/sys/class/block/" + name, dev, dm_uuid, slaves);
    }
    // The functions capture this object and read its fields when they are called. Changes made
    // after sources() are therefore seen, which the apt cache test relies on, and the host must
    // outlive, and stay at the same address as, everything built from them.
    ol::Sources sources() {
        auto s = ol::host_sources(dir.path().string());
        s.nft_ruleset = [this] { return ruleset; };
        // Stands in for looking up a device node. Only these two paths resolve; any other, such as
        // /dev/sdx9, fails as a missing node would.
        s.block_device =
            [](const std::string& path) -> std::optional<std::pair<unsigned, unsigned>> {
            if (path == "/dev/mapper/root") return std::make_pair(253u, 0u);
            if (path == "/dev/sda5") return std::make_pair(8u, 5u);
            return std::nullopt;
        };
        s.kernel_release = [] { return std::optional<std::string>("6.1.0-test"); };
        // Programs answer from the fixture, never from this machine.
        s.run = [this](const std::vector<std::string>& argv)
            -> std::optional<quillmarsh::os_posix::CommandResult> {
            // A program without a prepared answer gives no result, as if it were not installed.
            // That differs from one that ran and failed, which has a result with a non-zero exit
            // code.
            if (argv.empty() || !answers.count(argv[0])) return std::nullopt;
            return answers.at(argv[0]);
        };
        s.clamd_ping = [this](const std::string&) { return clamd_reply; };
        // A fixed clock makes ages exact: a database built at NOW - 7200 is 7200 seconds old on
        // every run.
        s.now = [] { return NOW; };
        return s;
    }
    // Mounts beyond the root: "dev fstype source mountpoint".
    void mounts(const std::vector<std::array<std::string, 4>>& rows) {
        std::string text = read_text(dir / "proc/self/mountinfo");
        // Ids start at 100 to stay clear of 22 and 28, and every added mount names 28, the root,
        // as its parent. Rows are appended in order, so a later row for the same mount point is
        // the one in force.
        int id = 100;
        for (const auto& r : rows)
            text += std::to_string(id++) + " 28 " + r[0] + " / " + r[3] + " rw - " + r[1] + " " +
                    r[2] + " rw\n";
        write_text(dir / "proc/self/mountinfo", text);
    }
    // Keyed by the bare program name, so the answer is found only if the collector starts
    // "apt-get" without a path. A second call replaces the first answer.
    void apt(const std::string& out, int exit_code = 0) {
        quillmarsh::os_posix::CommandResult result;
        result.exit_code = exit_code;
        result.out = out;
        answers["apt-get"] = result;
    }
    // Creates an empty file whose modification time is `when` on the fixture's clock. The file
    // clock may count from another epoch than Unix time, so the time is set as a distance from the
    // present: `when` minus the real time now, added to the file clock's now.
    void touch(const std::string& path, std::int64_t when) {
        const fs::path file = dir.path() / path.substr(1);
        write_text(file, "");
        fs::last_write_time(
            file, fs::file_time_type::clock::now() + std::chrono::seconds(when - NOW_REAL()));
    }
    static std::int64_t NOW_REAL() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    static constexpr std::int64_t NOW = 1'800'000'000;
    std::map<std::string, quillmarsh::os_posix::CommandResult> answers;
    // Three states matter: a reply, an empty string when clamd was reached but said nothing, and
    // no value when it could not be reached.
    std::optional<std::string> clamd_reply;

    TempDir dir;
    // Without a value, nftables counts as unreadable. Assign an empty NftRuleset for a host that
    // has no rules.
    std::optional<ol::NftRuleset> ruleset;
};

}  // namespace

TEST(LinuxPostureCollector, DiskEncryptionOnFixtureTrees) {
    struct Case {
        const char* what;
        std::function<void(FixtureHost&)> build;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"LVM on LUKS",
         [](FixtureHost& h) {
             // The root's folder is found by number under /sys/dev/block, and its slaves by name
             // under /sys/class/block. The walk goes from 253:1, which is LVM, to dm-0, whose uuid
             // shows LUKS. The plain partition beneath dm-0 does not matter, since everything
             // above it is encrypted.
             h.mountinfo("253:1", "ext4", "/dev/mapper/vg-root");
             h.device("/sys/dev/block/253:1", "253:1", "LVM-abc", {"dm-0"});
             h.named("dm-0", "253:0", "CRYPT-LUKS2-0123-luks-0123", {"nvme0n1p3"});
             h.named("nvme0n1p3", "259:3");
         },
         true},
        {"plain partition",
         [](FixtureHost& h) {
             h.mountinfo("254:1", "ext4", "/dev/vda1");
             h.device("/sys/dev/block/254:1", "254:1");
         },
         false},
        {"LVM across an encrypted and a plain volume",
         [](FixtureHost& h) {
             // Data on a volume that spans two disks may land on either, so every branch must
             // reach encryption. dm-0 does and sdb1 does not, which makes the whole false.
             h.mountinfo("253:2", "xfs", "/dev/mapper/vg-root");
             h.device("/sys/dev/block/253:2", "253:2", "LVM-abc", {"dm-0", "sdb1"});
             h.named("dm-0", "253:0", "CRYPT-LUKS2-0123-a", {"sda2"});
             h.named("sda2", "8:2");
             h.named("sdb1", "8:17");
         },
         false},
        {"verity is not encryption",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "erofs", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-VERITY-0123-root", {"sda3"});
             h.named("sda3", "8:3");
         },
         false},
        {"btrfs names its device by source",
         [](FixtureHost& h) {
             // btrfs reports an anonymous number, 0:31, that has no folder in /sys. The source
             // path leads to the device instead: /dev/mapper/root resolves to 253:0.
             h.mountinfo("0:31", "btrfs", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
         },
         true},
        {"overlay root (a container) is undetermined",
         [](FixtureHost& h) { h.mountinfo("0:50", "overlay", "overlay"); }, std::nullopt},
        {"loop device is undetermined",
         [](FixtureHost& h) {
             // A loop device is backed by a file, and the device itself does not tell which disk
             // holds that file or whether it is encrypted.
             h.mountinfo("7:0", "squashfs", "/dev/loop0");
             h.device("/sys/dev/block/7:0", "7:0");
             write_text(h.dir / "sys/dev/block/7:0/loop/backing_file", "/images/root.img\n");
         },
         std::nullopt},
        {"a slave whose folder is missing is undetermined",
         [](FixtureHost& h) {
             // dm-9 is listed as a slave but has no folder of its own. The stack cannot be
             // followed to its end, so neither true nor false would be justified.
             h.mountinfo("253:1", "ext4", "/dev/mapper/vg-root");
             h.device("/sys/dev/block/253:1", "253:1", "LVM-abc", {"dm-9"});
         },
         std::nullopt},
        {"no mount table", [](FixtureHost&) {}, std::nullopt},
        // Every filesystem that holds data, and swap, not only the root.
        {"encrypted root, plain /home",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             // The root alone would give true. The separate /home on 8:3 has no dm uuid and no
             // slaves, and one plain data filesystem is enough for false.
             h.mounts({{{"8:3", "ext4", "/dev/sda3", "/home"}}});
             h.device("/sys/dev/block/8:3", "8:3");
         },
         false},
        {"encrypted root and /home, the rest ignored",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             // Only /home adds to the answer. Boot partitions, snap images, removable media,
             // memory, network and FUSE mounts are passed over, and none of them has a device
             // folder here, so counting one would spoil the expected true.
             h.mounts({{{"253:1", "xfs", "/dev/mapper/home", "/home"}},
                       {{"8:1", "ext4", "/dev/sda1", "/boot"}},
                       {{"8:4", "vfat", "/dev/sda4", "/boot/efi"}},
                       {{"7:3", "squashfs", "/dev/loop3", "/snap/core22/1380"}},
                       {{"8:33", "vfat", "/dev/sdc1", "/media/ann/USB\\040STICK"}},
                       {{"0:44", "tmpfs", "tmpfs", "/run/user/1000"}},
                       {{"0:55", "nfs4", "files:/export", "/srv/share"}},
                       {{"0:60", "fuse.portal", "portal", "/run/user/1000/doc"}}});
             h.device("/sys/dev/block/253:1", "253:1", "CRYPT-LUKS2-0456-home", {"sdb1"});
             h.named("sdb1", "8:17");
             // zram is compressed memory and not a disk. The swap file lies on /home, which is
             // encrypted, so neither entry changes the answer.
             write_text(h.dir / "proc/swaps",
                        "Filename\tType\tSize\tUsed\tPriority\n"
                        "/dev/zram0 partition 4194300 0 100\n"
                        "/home/swapfile file 2097148 0 -2\n");
         },
         true},
        {"plain swap partition under an encrypted root",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             // The swap list names /dev/sda5, which the fixture's lookup turns into 8:5, and this
             // folder shows a plain partition. Memory pages written there would be readable on the
             // disk.
             h.device("/sys/dev/block/8:5", "8:5");
             write_text(h.dir / "proc/swaps",
                        "Filename Type Size Used Priority\n/dev/sda5 partition 1 0 -2\n");
         },
         false},
        {"swap file on a plain /var",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             // A swap file has no device of its own and takes the state of the filesystem that
             // holds it. For /var/swap that is the plain /var on 8:6 and not the encrypted root.
             h.mounts({{{"8:6", "ext4", "/dev/sda6", "/var"}}});
             h.device("/sys/dev/block/8:6", "8:6");
             write_text(h.dir / "proc/swaps",
                        "Filename Type Size Used Priority\n/var/swap file 1 0 -2\n");
         },
         false},
        {"encrypted root, /home on a pool whose encryption is not visible",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             // The source is a pool and dataset name, not a device path, and 0:70 is anonymous, so
             // there is nothing to follow. One unknown among encrypted filesystems makes the
             // answer unknown, not true.
             h.mounts({{{"0:70", "zfs", "tank/home", "/home"}}});
         },
         std::nullopt},
        {"encrypted root, swap on a device that cannot be looked up",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             write_text(h.dir / "proc/swaps",
                        "Filename Type Size Used Priority\n/dev/sdx9 partition 1 0 -2\n");
         },
         std::nullopt},
        {"a /home mounted over by an encrypted one counts only the one in force",
         [](FixtureHost& h) {
             h.mountinfo("253:0", "ext4", "/dev/mapper/root");
             h.device("/sys/dev/block/253:0", "253:0", "CRYPT-LUKS2-0123-root", {"sda2"});
             h.named("sda2", "8:2");
             // Both rows mount on /home and the second hides the first. The plain 8:3 has its
             // folder below, so counting the hidden mount would turn the answer false.
             h.mounts({{{"8:3", "ext4", "/dev/sda3", "/home"}},
                       {{"253:0", "ext4", "/dev/mapper/root", "/home"}}});
             h.device("/sys/dev/block/8:3", "8:3");
         },
         true},
    };
    for (const auto& c : cases) {
        // A new host for every case keeps one case's files from answering for another.
        FixtureHost host;
        c.build(host);
        ol::LinuxPosture posture(host.sources());
        EXPECT_EQ(posture.disk_encrypted(), c.expected) << c.what;
        const Json out = posture.collect();
        // Undetermined signals are left out, never null.
        if (c.expected)
            EXPECT_EQ(out["disk_encrypted"], *c.expected) << c.what;
        else
            EXPECT_FALSE(out.contains("disk_encrypted")) << c.what;
        // The raw part always says whether the disk could be judged, so a reader can tell an
        // undetermined signal from one that was never looked at.
        EXPECT_EQ(out["raw"]["disk_checked"], c.expected.has_value()) << c.what;
    }
}

TEST(LinuxPostureCollector, WholeAnswerOnAFixtureHost) {
    FixtureHost host;
    host.mountinfo("254:1", "ext4", "/dev/vda1");
    host.device("/sys/dev/block/254:1", "254:1");
    write_text(host.dir / "etc/os-release",
               "ID=debian\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12\"\n");
    // Only "nat" is listed, and the nftables input chain below drops by default, so the firewall
    // signal comes from nftables.
    write_text(host.dir / "proc/net/ip_tables_names", "nat\n");
    // With the marker and the pending libssl3 update there are two grounds for a failed patch
    // check. The expected reason names the restart, which pins down which one is reported first.
    write_text(host.dir / "run/reboot-required", "*** System restart required ***\n");
    host.ruleset = ol::NftRuleset{
        {ol::NftChain{NFPROTO_INET, "filter", "input", NF_INET_LOCAL_IN, NF_DROP, "filter"}}, {}};
    host.apt(
        "Inst libssl3 [1] (2 Debian-Security:12/stable-security [amd64])\n"
        "1 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n");
    const Json out = ol::LinuxPosture(host.sources()).collect();
    // Comparing the dumped text checks the whole answer at once, so an added, missing or renamed
    // field fails here. Raw fields without a reading are null, unlike signals, which are left out.
    EXPECT_EQ(out.dump(),
              Json({{"disk_encrypted", false},
                    {"firewall_enabled", true},
                    {"os_version", "12"},
                    {"os_patch_ok", false},
                    {"av_present", false},
                    {"raw",
                     {{"collector", "linux"},
                      {"os_id", "debian"},
                      {"os_pretty_name", "Debian 12"},
                      {"kernel_release", "6.1.0-test"},
                      {"root_fstype", "ext4"},
                      {"disk_checked", true},
                      {"disk_unencrypted", {"/"}},
                      {"disk_undetermined", Json::array()},
                      {"firewall_checked", true},
                      {"patch_source", "apt"},
                      {"reboot_required", true},
                      {"pending_security_updates", {"libssl3"}},
                      {"package_lists_age_seconds", nullptr},
                      {"os_patch_reason", "An installed update needs a restart to take effect."},
                      {"av_product", nullptr},
                      {"av_database_age_seconds", nullptr},
                      {"av_reason", "No antivirus this agent can check (ClamAV) is installed."}}}})
                  .dump());

    // Nothing readable: every signal left out but the antivirus, whose
    // programs' absence is itself the reading.
    FixtureHost empty;
    const Json bare = ol::LinuxPosture(empty.sources()).collect();
    // The two entries are av_present and raw; another signal turning up here would be a guess made
    // from nothing.
    EXPECT_EQ(bare.size(), 2u);
    EXPECT_EQ(bare["av_present"], false);
    EXPECT_EQ(bare["raw"]["collector"], "linux");

    // A source that raises costs only its own signal.
    FixtureHost faulty;
    write_text(faulty.dir / "etc/os-release", "VERSION_ID=12\n");
    auto sources = faulty.sources();
    sources.nft_ruleset = []() -> std::optional<ol::NftRuleset> { throw std::runtime_error("x"); };
    const Json partial = ol::LinuxPosture(sources).collect();
    EXPECT_FALSE(partial.contains("firewall_enabled"));
    EXPECT_EQ(partial["os_version"], "12");
}

TEST(LinuxPostureCollector, PackagesAndAntivirusThroughTheirSources) {
    const std::string clean = "0 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n";
    // The 40-day-old list is stale by itself, as a later case shows, so a pass with this set has
    // to come from the newer files beside it.
    const auto fresh_lists = [](FixtureHost& h) {
        h.touch("/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease",
                FixtureHost::NOW - 40 * 86400);
        h.touch("/var/lib/apt/lists/security.debian.org_dists_bookworm-security_InRelease",
                FixtureHost::NOW - 2 * 86400);
        h.touch(
            "/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages",
            FixtureHost::NOW);
    };
    struct Case {
        const char* what;
        std::function<void(FixtureHost&)> build;
        Json patch_ok;  // null: left out
    };
    const Case cases[] = {
        {"current, security list two days old",
         [&](FixtureHost& h) {
             h.apt(clean);
             fresh_lists(h);
         },
         true},
        {"the daily job's stamp is newer than any list",
         [&](FixtureHost& h) {
             h.apt(clean);
             h.touch("/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease",
                     FixtureHost::NOW - 40 * 86400);
             // One hour old beside a list of forty days: the newest sign of a refresh counts, so
             // the stale list does no harm.
             h.touch("/var/lib/apt/periodic/update-success-stamp", FixtureHost::NOW - 3600);
         },
         true},
        {"lists forty days old",
         [&](FixtureHost& h) {
             h.apt(clean);
             h.touch("/var/lib/apt/lists/deb.debian.org_debian_dists_bookworm_InRelease",
                     FixtureHost::NOW - 40 * 86400);
         },
         false},
        {"no package lists at all", [&](FixtureHost& h) { h.apt(clean); }, false},
        {"apt-get failed",
         [&](FixtureHost& h) {
             // The lists are fresh, so only the exit code 100 stands in the way. Empty output from
             // a failed run must not be read as "no updates pending".
             h.apt("", 100);
             fresh_lists(h);
         },
         nullptr},
        {"apt-get not installed", [&](FixtureHost& h) { fresh_lists(h); }, nullptr},
        {"reboot marker with apt missing",
         [&](FixtureHost& h) { write_text(h.dir / "run/reboot-required", ""); }, false},
    };
    for (const auto& c : cases) {
        FixtureHost host;
        c.build(host);
        const Json out = ol::LinuxPosture(host.sources()).collect();
        // A missing signal is turned into null so that it can be compared with the table, where
        // null means left out.
        EXPECT_EQ(out.contains("os_patch_ok") ? out["os_patch_ok"] : Json(nullptr), c.patch_ok)
            << c.what << " " << out["raw"].dump();
        // The reason travels whenever the answer is not a pass.
        EXPECT_EQ(out["raw"]["os_patch_reason"].is_string(), c.patch_ok != true) << c.what;
    }

    // apt's answer is kept while the installed packages and lists stay as
    // they were, and asked again once either changes.
    {
        FixtureHost host;
        host.apt(clean);
        fresh_lists(host);
        host.touch("/var/log/dpkg.log", FixtureHost::NOW - 600);
        auto sources = host.sources();
        int runs = 0;
        // Copied before the member is replaced. The wrapper captures by reference, so calling
        // sources.run from inside it would call itself without end.
        const auto run = sources.run;
        sources.run = [&](const std::vector<std::string>& argv) {
            ++runs;
            return run(argv);
        };
        // Each LinuxPosture below gets its own copy of the sources, but the copies share this one
        // cache. That is how the second collector finds the first one's answer without starting
        // apt-get.
        sources.apt_cache = std::make_shared<ol::AptAnswerCache>();
        EXPECT_EQ(ol::LinuxPosture(sources).os_patch_ok(), true);
        EXPECT_EQ(ol::LinuxPosture(sources).os_patch_ok(), true);
        EXPECT_EQ(runs, 1);
        // A package installed since: the kept answer no longer holds.
        host.apt(
            "Inst libssl3 [1] (2 Debian-Security:12/stable-security [amd64])\n"
            "1 upgraded, 0 newly installed, 0 to remove and 0 not upgraded.\n");
        // Moves the package log from 600 to 60 seconds before NOW, which marks the kept answer as
        // outdated. apt-get then runs a second time and the new security update shows up as false.
        host.touch("/var/log/dpkg.log", FixtureHost::NOW - 60);
        EXPECT_EQ(ol::LinuxPosture(sources).os_patch_ok(), false);
        EXPECT_EQ(runs, 2);
    }

    // ClamAV: the files it installs, clamd's answer on its socket, the
    // database header.
    const auto clamav = [](FixtureHost& h, std::optional<std::string> reply, std::int64_t built) {
        write_text(h.dir / "usr/sbin/clamd", "");
        write_text(h.dir / "usr/bin/clamscan", "");
        write_text(h.dir / "etc/clamav/clamd.conf", "LocalSocket /run/clamav/clamd.ctl\n");
        // The header's fields are separated by colons, and the last one is the build time in Unix
        // seconds, from which the age is taken; the readable date stays the same in every case.
        // The spaces make the file longer than the 512-byte header that ClamAV databases start
        // with.
        write_text(h.dir / "var/lib/clamav/daily.cld",
                   "ClamAV-VDB:17 Dec 2026 07-26 +0000:27490:2071346:90:x:x:raynman:" +
                       std::to_string(built) + std::string(600, ' '));
        h.clamd_reply = std::move(reply);
    };
    FixtureHost healthy;
    // The explicit length keeps the zero byte that ends clamd's reply; a plain literal would stop
    // before it. The check must accept the reply with that byte on it.
    clamav(healthy, std::string("PONG\0", 5), FixtureHost::NOW - 7200);
    Json out = ol::LinuxPosture(healthy.sources()).collect();
    EXPECT_EQ(out["av_present"], true);
    EXPECT_EQ(out["av_healthy"], true);
    EXPECT_EQ(out["raw"]["av_product"], "clamav");
    EXPECT_EQ(out["raw"]["av_database_age_seconds"], 7200);

    FixtureHost stopped;
    // The program files are there but nothing answers on the socket, so the product is present and
    // unhealthy, with a reason that says so.
    clamav(stopped, std::nullopt, FixtureHost::NOW - 7200);
    out = ol::LinuxPosture(stopped.sources()).collect();
    EXPECT_EQ(out["av_healthy"], false);
    EXPECT_NE(out["raw"]["av_reason"].get<std::string>().find("not running"), std::string::npos);

    FixtureHost mute;
    // An empty reply shows that something took the connection but not that it works. Health is
    // left out, while presence still follows from the installed files.
    clamav(mute, std::string(), FixtureHost::NOW - 7200);
    out = ol::LinuxPosture(mute.sources()).collect();
    EXPECT_EQ(out["av_present"], true);
    EXPECT_FALSE(out.contains("av_healthy"));
}

// --- the real host ----------------------------------------------------------------

namespace {

// Runs `body` on a thread moved into a network namespace of its own; the
// namespace goes away with the thread. Answers false when one cannot be made.
bool in_new_netns(const std::function<void()>& body) {
    // Written by the worker and read only after join(), so it needs no lock. It is set before the
    // body runs and so tells whether the namespace was made, not whether the body succeeded.
    bool made = false;
    std::thread worker([&] {
        // unshare moves only the calling thread. Doing this on a worker leaves the test's main
        // thread, and the machine's own firewall rules, where they were.
        if (::unshare(CLONE_NEWNET) != 0) return;
        made = true;
        body();
    });
    worker.join();
    return made;
}

// The child process inherits the network namespace of the thread that starts it, so call this only
// from a body run by in_new_netns; elsewhere it would change the machine's real rules. A failed
// assertion returns from this function alone, and the caller carries on.
void nft(const std::string& script) {
    quillmarsh::os_posix::CommandOptions options;
    options.input = script;
    auto result = quillmarsh::os_posix::run_command({"/usr/sbin/nft", "-f", "-"}, options);
    ASSERT_TRUE(result.ok()) << result.err;
}

}  // namespace

TEST(LinuxPostureHost, NftablesReadInNamespacesOfOurOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "reading nftables and making namespaces need root";
    if (!fs::exists("/usr/sbin/nft")) GTEST_SKIP() << "nft is not installed";
    // Filled in on the worker and checked after it has ended, so a fatal assertion can end the
    // test itself and not merely the lambda.
    std::optional<ol::NftRuleset> before, agent_only, with_firewall;
    const bool made = in_new_netns([&] {
        // The three readings build on each other in one namespace: nothing, then the agent's
        // table, then a host table added beside it. The order matters, since each reading includes
        // what came before.
        before = ol::read_nft_ruleset();
        nft("table inet qm_killswitch {\n chain input {\n"
            "  type filter hook input priority 0; policy drop;\n }\n}\n");
        agent_only = ol::read_nft_ruleset();
        nft("table inet host {\n chain input {\n"
            "  type filter hook input priority 0; policy accept;\n"
            "  ct state established accept\n  tcp dport 22 accept\n }\n}\n");
        with_firewall = ol::read_nft_ruleset();
    });
    if (!made) GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_TRUE(before);
    // A new network namespace starts without any chains, and the reader must report that as an
    // empty rule set, not as a failed read.
    EXPECT_TRUE(before->chains.empty());
    EXPECT_EQ(ol::firewall_verdict(before, std::nullopt, std::nullopt), false);
    ASSERT_TRUE(agent_only);
    // The agent's chain drops by default and would pass as a firewall under any other table name.
    // This checks the exclusion on a table the kernel really holds.
    EXPECT_EQ(ol::firewall_verdict(agent_only, std::nullopt, std::nullopt), false);
    ASSERT_TRUE(with_firewall);
    EXPECT_EQ(ol::firewall_verdict(with_firewall, std::nullopt, std::nullopt), true);
    // The policy is accept, so the true verdict above rests on the rules alone: the
    // established-connections rule and the port 22 rule make 2.
    EXPECT_EQ(with_firewall->rule_counts.at(ol::ChainKey{NFPROTO_INET, "host", "input"}), 2u);
}

TEST(LinuxPostureHost, OneCollectionOnThisMachineHasTheRightShape) {
    // Uses the real sources, so the values depend on the machine running the test. Only names and
    // types are checked, and a signal that could not be determined may be absent.
    const Json out = ol::make_posture_backend()->collect();
    ASSERT_TRUE(out.is_object());
    ASSERT_TRUE(out.contains("raw"));
    EXPECT_EQ(out["raw"]["collector"], "linux");
    for (auto& [name, value] : out.items()) {
        if (name == "raw") continue;
        EXPECT_TRUE(quillmarsh::posture::signals::is_known_signal(name)) << name;
        if (name == "os_version")
            EXPECT_TRUE(value.is_string()) << value;
        else
            EXPECT_TRUE(value.is_boolean()) << name << " " << value;
    }
}
