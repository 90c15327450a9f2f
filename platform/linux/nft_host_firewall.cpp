#include "platform/linux/nft_host_firewall.h"

#include <sys/socket.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/linux/nft_host_policy.h"
#include "platform/linux/nft_listing.h"
#include "platform/linux/nft_ruleset.h"
#include "platform/linux/wireguard_backend.h"
#include "platform/posix/command_runner.h"
#include "utils/dryrun.h"
#include "utils/errors.h"

namespace quillmarsh::os_linux {
namespace {

// A load holds the kernel's nftables lock for its one transaction; a host
// under load can take a while, but a hung program must not hold a reconcile.
constexpr std::chrono::milliseconds NFT_TIMEOUT{15000};

struct RunResult {
    bool ok = false;
    std::string output;
    std::string error;
};

class NftHostFirewall final : public platform_dispatch::HostFirewallBackend {
  public:
    explicit NftHostFirewall(NftOptions options) : options_(std::move(options)) {
        if (options_.kill_switch_table.empty()) options_.kill_switch_table = KILL_SWITCH_TABLE;
        if (options_.host_policy_table.empty()) options_.host_policy_table = HOST_POLICY_TABLE;
        for (const auto* name : {&options_.kill_switch_table, &options_.host_policy_table})
            if (!valid_table_name(*name))
                throw AgentError("not a table name of ours: " + *name, NFT_FAILED_REASON);
    }

    Json apply(const Json& rules) override {
        dryrun::require_host_mutation("load the host firewall policy");
        const RenderedRuleset rendered = render_host_policy(options_.host_policy_table, rules);
        if (!rendered.refusals.empty())
            throw PolicyRefused("host policy rules refused: " + rendered.refusals.front(),
                                NFT_POLICY_REFUSED_REASON, rendered.refusals);
        std::lock_guard<std::mutex> lock(mutex_);
        const RunResult loaded =
            load(replace_table_script(options_.host_policy_table, rendered.text));
        if (!loaded.ok)
            throw PolicyRefused("nftables refused the host policy: " + loaded.error.substr(0, 300),
                                NFT_POLICY_REFUSED_REASON, nft_error_lines(loaded.error));
        return Json{{"loaded", true}, {"table", options_.host_policy_table}};
    }

    void clear() override {
        dryrun::require_host_mutation("clear the host firewall policy");
        std::lock_guard<std::mutex> lock(mutex_);
        if (!remove(options_.host_policy_table))
            throw AgentError("nftables table " + options_.host_policy_table +
                                 " is still there after removing it",
                             NFT_FAILED_REASON);
    }

    Json arm_kill_switch(const Json& rules) override {
        dryrun::require_host_mutation("arm the kill switch");
        const RenderedRuleset rendered = render_kill_switch(options_.kill_switch_table, rules);
        if (!rendered.refusals.empty())
            throw PolicyRefused("kill switch rules refused: " + rendered.refusals.front(),
                                NFT_REFUSED_REASON, rendered.refusals);
        std::lock_guard<std::mutex> lock(mutex_);
        const RunResult loaded =
            load(replace_table_script(options_.kill_switch_table, rendered.text));
        if (!loaded.ok)
            throw PolicyRefused("nftables refused the kill switch: " + loaded.error.substr(0, 300),
                                NFT_REFUSED_REASON, nft_error_lines(loaded.error));
        return Json{{"loaded", true}, {"table", options_.kill_switch_table}};
    }

    bool disarm_kill_switch() override {
        dryrun::require_host_mutation("disarm the kill switch");
        std::lock_guard<std::mutex> lock(mutex_);
        return remove(options_.kill_switch_table);
    }

    std::pair<bool, std::string> kill_switch_capability() const override { return {true, ""}; }

    // The probe's packets carry the tunnels' mark: they leave by the main
    // table whatever the tunnels route, and the kill switch lets marked
    // packets to the probe's port through. Setting a mark needs
    // CAP_NET_ADMIN, so no other program of the user's can borrow the opening.
    bool prepare_recovery_socket(int fd) override {
        const unsigned mark = TUNNEL_FWMARK;
        return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) == 0;
    }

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
            const RunResult listed = run({"-j", "-s", "list", "table", "inet", table});
            if (!listed.ok) continue;
            const auto fingerprint = listing_fingerprint(listed.output);
            if (!fingerprint) return unreadable;
            return Json{{"available", true}, {"fingerprint", *fingerprint}};
        }
        return unreadable;
    }

  private:
    // The program is looked up on the system search path only, once; a
    // missing nftables package is a failure of every call, not a crash.
    RunResult run(std::vector<std::string> args, std::string_view input = {}) {
        RunResult result;
        if (!program_) program_ = os_posix::find_program("nft");
        if (!program_) {
            result.error = "the nft program is not installed";
            return result;
        }
        args.insert(args.begin(), *program_);
        os_posix::CommandOptions command;
        command.input = input;
        command.timeout = NFT_TIMEOUT;
        try {
            const os_posix::CommandResult done = os_posix::run_command(args, command);
            result.ok = done.ok();
            result.output = done.out;
            result.error = done.timed_out ? "nft did not finish in time" : done.err;
        } catch (const std::system_error& error) {
            result.error = std::string("could not start nft: ") + error.what();
        }
        return result;
    }

    // One script on standard input is one transaction: nft applies all of it
    // or none of it.
    RunResult load(const std::string& script) { return run({"-f", "-"}, script); }

    // Whether `table` is among the inet tables; nullopt when the host could
    // not be asked.
    std::optional<bool> table_present(const std::string& table) {
        const RunResult listed = run({"-j", "list", "tables", "inet"});
        if (!listed.ok) return std::nullopt;
        return lists_table(listed.output, "inet", table);
    }

    // True when the table is gone afterwards.
    bool remove(const std::string& table) {
        const RunResult removed = load(replace_table_script(table, ""));
        if (!removed.ok)
            throw AgentError(
                "could not remove nftables table " + table + ": " + removed.error.substr(0, 300),
                NFT_FAILED_REASON);
        const auto present = table_present(table);
        return present.has_value() && !*present;
    }

    NftOptions options_;
    std::mutex mutex_;
    std::optional<std::string> program_;  // under mutex_
};

}  // namespace

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_nft_host_firewall(NftOptions options) {
    return std::make_shared<NftHostFirewall>(std::move(options));
}

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_host_firewall_backend() {
    static const auto backend = make_nft_host_firewall({});
    return backend;
}

}  // namespace quillmarsh::os_linux
