/*
 * Loads, removes and fingerprints the agent's nftables tables by handing text scripts to
 * libnftables. Arming renders the rules first and loads them only if nothing was refused; the load
 * replaces the whole table in one transaction. Removal runs the same replacement with an empty
 * definition and then asks the host whether the table is gone. A mutex in the backend keeps its
 * own loads, removals and reads from interleaving, and changes pass the dry-run gate before they
 * touch the host.
 */
#include "os_specific/linux/nft_host_firewall.h"

#include <nftables/libnftables.h>
#include <openssl/evp.h>

#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "os_specific/linux/nft_ruleset.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace quillmarsh::os_linux {
namespace {

struct RunResult {
    bool ok = false;
    std::string output;
    std::string error;
};

// One context per call: its netlink socket belongs to the calling thread's
// network namespace, and no state survives between calls.
RunResult run_nft(const std::string& script) {
    RunResult result;
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx == nullptr) {
        result.error = "could not start libnftables";
        return result;
    }
    nft_ctx_clear_include_paths(ctx);
    // Stateless output leaves out counters and similar changing values, so unchanged rules list as
    // the same text and hash to the same fingerprint in current().
    nft_ctx_output_set_flags(ctx, NFT_CTX_OUTPUT_STATELESS | NFT_CTX_OUTPUT_NUMERIC_PRIO);
    // Collects output and errors in memory instead of on stdout and stderr. The buffers belong to
    // the context, so both are copied before nft_ctx_free.
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    result.ok = nft_run_cmd_from_buffer(ctx, script.c_str()) == 0;
    if (const char* out = nft_ctx_get_output_buffer(ctx)) result.output = out;
    if (const char* err = nft_ctx_get_error_buffer(ctx)) result.error = err;
    nft_ctx_free(ctx);
    return result;
}

// Keeps up to ten lines that start with "Error:", cut to 300 bytes each, and skips the context
// printed around them. If no line matches, the start of the raw text is returned, so a non-empty
// error never yields an empty list.
std::vector<std::string> error_lines(const std::string& error) {
    std::vector<std::string> lines;
    std::istringstream in(error);
    std::string line;
    while (std::getline(in, line) && lines.size() < 10) {
        if (line.rfind("Error:", 0) == 0) lines.push_back(line.substr(0, 300));
    }
    if (lines.empty() && !error.empty()) lines.push_back(error.substr(0, 300));
    return lines;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw AgentError("could not hash the firewall listing", NFT_FAILED_REASON);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        // High half first: the byte 0xa7 gives 'a' (0xa7 >> 4 = 10) and then '7' (0xa7 & 0xf = 7).
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

// Whether `table` is among the inet tables; nullopt when the host could not
// be asked.
std::optional<bool> table_present(const std::string& table) {
    const RunResult listed = run_nft("list tables inet");
    if (!listed.ok) return std::nullopt;
    std::istringstream in(listed.output);
    std::string line;
    // Compares the whole line, so a table whose name merely begins with `table` does not count as
    // a match.
    while (std::getline(in, line))
        if (line == "table inet " + table) return true;
    return false;
}

class NftHostFirewall final : public platform_dispatch::HostFirewallBackend {
  public:
    explicit NftHostFirewall(NftOptions options) : options_(std::move(options)) {
        // Empty options take the default names. Both names are then checked here, once, because
        // the methods below paste them unquoted into nft scripts.
        if (options_.kill_switch_table.empty()) options_.kill_switch_table = KILL_SWITCH_TABLE;
        if (options_.host_policy_table.empty()) options_.host_policy_table = HOST_POLICY_TABLE;
        for (const auto* name : {&options_.kill_switch_table, &options_.host_policy_table})
            if (!valid_table_name(*name))
                throw AgentError("not a table name of ours: " + *name, NFT_FAILED_REASON);
    }

    Json apply(const Json&) override {
        dryrun::require_host_mutation("load the host firewall policy");
        throw AgentError("host policy rules have no nftables form yet",
                         HOST_POLICY_UNSUPPORTED_REASON);
    }

    void clear() override {
        dryrun::require_host_mutation("clear the host firewall policy");
        std::lock_guard<std::mutex> lock(mutex_);
        remove(options_.host_policy_table);
    }

    Json arm_kill_switch(const Json& rules) override {
        dryrun::require_host_mutation("arm the kill switch");
        // Rendering needs no lock, as it touches no host state. The exception message shows the
        // first refusal and the exception carries the full list.
        const RenderedRuleset rendered = render_kill_switch(options_.kill_switch_table, rules);
        if (!rendered.refusals.empty())
            throw PolicyRefused("kill switch rules refused: " + rendered.refusals.front(),
                                NFT_REFUSED_REASON, rendered.refusals);
        std::lock_guard<std::mutex> lock(mutex_);
        const RunResult loaded =
            run_nft(replace_table_script(options_.kill_switch_table, rendered.text));
        // The script is a single transaction, so when nftables refuses it, a table loaded earlier
        // stays in force.
        if (!loaded.ok)
            throw PolicyRefused("nftables refused the kill switch: " + loaded.error.substr(0, 300),
                                NFT_REFUSED_REASON, error_lines(loaded.error));
        return Json{{"loaded", true}, {"table", options_.kill_switch_table}};
    }

    bool disarm_kill_switch() override {
        dryrun::require_host_mutation("disarm the kill switch");
        std::lock_guard<std::mutex> lock(mutex_);
        return remove(options_.kill_switch_table);
    }

    std::pair<bool, std::string> kill_switch_capability() const override { return {true, ""}; }

    // A null fingerprint has two meanings, told apart by `available`: true means the host answered
    // and the table is absent, false means the state could not be read. Under dry run the answer
    // is the second, without asking the host.
    std::optional<Json> current(bool kill_switch) override {
        const Json unreadable{{"available", false}, {"fingerprint", nullptr}};
        if (!dryrun::may_mutate_host()) return unreadable;
        const std::string& table =
            kill_switch ? options_.kill_switch_table : options_.host_policy_table;
        std::lock_guard<std::mutex> lock(mutex_);
        // The table may vanish between the two questions; a second look tells
        // a removal from a host that cannot be read.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto present = table_present(table);
            if (!present) return unreadable;
            if (!*present) return Json{{"available", true}, {"fingerprint", nullptr}};
            const RunResult listed = run_nft("list table inet " + table);
            if (listed.ok)
                return Json{{"available", true}, {"fingerprint", sha256_hex(listed.output)}};
        }
        return unreadable;
    }

  private:
    // True when the table is gone afterwards.
    bool remove(const std::string& table) {
        const RunResult removed = run_nft(replace_table_script(table, ""));
        if (!removed.ok)
            throw AgentError(
                "could not remove nftables table " + table + ": " + removed.error.substr(0, 300),
                NFT_FAILED_REASON);
        const auto present = table_present(table);
        return present.has_value() && !*present;
    }

    NftOptions options_;
    std::mutex mutex_;
};

}  // namespace

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_nft_host_firewall(NftOptions options) {
    return std::make_shared<NftHostFirewall>(std::move(options));
}

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_host_firewall_backend() {
    // One instance for the process, so its callers share one mutex; each call to
    // make_nft_host_firewall creates a backend with a mutex of its own.
    static const auto backend = make_nft_host_firewall({});
    return backend;
}

}  // namespace quillmarsh::os_linux
