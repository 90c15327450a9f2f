// The nftables dump answers the Linux posture collector reads over netlink.
// The kernel is trusted, but the reader must still never read past a message
// or attribute, whatever the lengths say. What parses must mean the same when
// written back as a dump, and a readable rule set always gives a verdict.
//
// Input: raw bytes, read both as a chain dump and as a rule dump.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/linux/posture.h"

using namespace quillmarsh::os_linux;

namespace {

// Aborting turns a broken expectation into a crash the fuzzer records, and unlike assert it still
// works when NDEBUG is defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// Copies the value's own bytes, so the result is in host order, which netlink uses for its header
// and attribute length fields.
void put16(std::string& out, std::uint16_t v) {
    out.append(reinterpret_cast<const char*>(&v), 2);
}

void put32(std::string& out, std::uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// Counts from the start of the buffer, so it aligns correctly only if each attribute or message
// begins at a multiple of four.
void pad(std::string& out) {
    while (out.size() % 4) out.push_back('\0');
}

void attr(std::string& out, std::uint16_t type, std::string_view value) {
    // The length covers header and value but not the padding: "filter" with its NUL is 7 bytes, so
    // 11 is written and one zero byte follows to reach 12.
    put16(out, static_cast<std::uint16_t>(NLA_HDRLEN + value.size()));
    put16(out, type);
    out.append(value);
    pad(out);
}

void text_attr(std::string& out, std::uint16_t type, const std::string& text) {
    attr(out, type, std::string_view(text.c_str(), text.size() + 1));
}

// nf_tables carries integer attributes in network order, unlike the headers, so the high byte goes
// first: 3 becomes 00 00 00 03.
void be32_attr(std::string& out, std::uint16_t type, std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    attr(out, type, std::string_view(bytes, 4));
}

void message(std::string& out, int nft_message, int family, const std::string& attrs) {
    // No padding is needed here because attr has already brought attrs to a multiple of four.
    put32(out, static_cast<std::uint32_t>(NLMSG_HDRLEN + sizeof(nfgenmsg) + attrs.size()));
    // The subsystem sits in the high byte and the message in the low one, so a new chain is
    // 0x0A03.
    put16(out, static_cast<std::uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | nft_message));
    put16(out, NLM_F_MULTI);
    put32(out, 1);
    put32(out, 0);
    nfgenmsg gen{};
    gen.nfgen_family = static_cast<std::uint8_t>(family);
    gen.version = NFNETLINK_V0;
    out.append(reinterpret_cast<const char*>(&gen), sizeof gen);
    out += attrs;
}

// Ends the multipart dump; the last four bytes are a zero status after the header.
void done(std::string& out) {
    put32(out, NLMSG_HDRLEN + 4);
    put16(out, NLMSG_DONE);
    put16(out, NLM_F_MULTI);
    put32(out, 1);
    put32(out, 0);
    put32(out, 0);
}

std::string write_chains(const std::vector<NftChain>& chains) {
    std::string out;
    for (const auto& chain : chains) {
        std::string attrs;
        text_attr(attrs, NFTA_CHAIN_TABLE, chain.table);
        text_attr(attrs, NFTA_CHAIN_NAME, chain.name);
        // Type, policy and hook are written only when present, so that an absent one can read back
        // as absent and pass same.
        if (!chain.type.empty()) text_attr(attrs, NFTA_CHAIN_TYPE, chain.type);
        if (chain.policy) be32_attr(attrs, NFTA_CHAIN_POLICY, *chain.policy);
        if (chain.hook) {
            std::string hook;
            be32_attr(hook, NFTA_HOOK_HOOKNUM, *chain.hook);
            attr(attrs, NFTA_CHAIN_HOOK | NLA_F_NESTED, hook);
        }
        message(out, NFT_MSG_NEWCHAIN, chain.family, attrs);
    }
    done(out);
    return out;
}

std::string write_rules(const std::map<ChainKey, std::size_t>& counts) {
    std::string out;
    for (const auto& [key, count] : counts) {
        std::string attrs;
        text_attr(attrs, NFTA_RULE_TABLE, std::get<1>(key));
        text_attr(attrs, NFTA_RULE_CHAIN, std::get<2>(key));
        // Only the number of rules per chain is kept, so a count of 3 becomes three identical
        // messages. A zero count would write nothing and be lost on rereading.
        for (std::size_t i = 0; i < count; ++i)
            message(out, NFT_MSG_NEWRULE, std::get<0>(key), attrs);
    }
    done(out);
    return out;
}

bool same(const NftChain& a, const NftChain& b) {
    return a.family == b.family && a.table == b.table && a.name == b.name && a.hook == b.hook &&
           a.policy == b.policy && a.type == b.type;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto chains = parse_chain_dump(bytes);
    const auto rules = parse_rule_dump(bytes);

    if (chains) {
        for (const auto& chain : *chains) {
            // message narrows the family to one byte, so a value outside this range would not
            // survive the rewrite.
            check(chain.family >= 0 && chain.family <= 255);
            check(chain.table.find('\0') == std::string::npos);
            check(chain.name.find('\0') == std::string::npos);
        }
        const auto again = parse_chain_dump(write_chains(*chains));
        // The sizes must match before the loop below indexes both lists together.
        check(again && again->size() == chains->size());
        for (std::size_t i = 0; i < chains->size(); ++i) check(same((*again)[i], (*chains)[i]));
    }
    if (rules) {
        // With 20 bytes as the minimum per message, a 100-byte input can yield at most five rules.
        std::size_t total = 0;
        for (const auto& [key, count] : *rules) total += count;
        // Each counted rule is a message of at least a header and its family.
        check(total * (NLMSG_HDRLEN + sizeof(nfgenmsg)) <= size);
        // Both sides are optionals, so a rewritten dump that fails to parse fails the check too.
        check(parse_rule_dump(write_rules(*rules)) == rules);
    }

    if (chains && rules) {
        const NftRuleset ruleset{*chains, *rules};
        const auto verdict = firewall_verdict(ruleset, std::nullopt, std::nullopt);
        check(verdict.has_value());
        // The legacy tables only matter when nothing here filters.
        const auto legacy = firewall_verdict(ruleset, std::string("filter\n"), std::nullopt);
        // A true verdict must stay true with the legacy text added; a false one must become
        // undetermined, not remain false.
        check(*verdict ? legacy == true : !legacy.has_value());
    }
    // Runs for every input: legacy table names without an nftables rule set never settle the
    // verdict.
    check(!firewall_verdict(std::nullopt, std::string("filter"), std::nullopt).has_value());
    return 0;
}
