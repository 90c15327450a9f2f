/*
 * Loads, removes and reads back two sets of filters, the kill switch's and the host policy's,
 * through an engine the caller supplies. Rules are rendered first; a set with refusals stops
 * there, and otherwise its adapter prefixes are expanded to real names and the result replaces the
 * old filters in one transaction. A single mutex covers the engine work of the backend's calls
 * together with the remembered prefixes. Reading back condenses the installed descriptions, plus
 * the adapters the armed prefixes match at that moment, into a fingerprint for spotting drift.
 */
#include "platform/windows/wfp_firewall.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "utils/dryrun.h"
#include "utils/errors.h"

namespace quillmarsh::os_windows {
namespace {

// Drift detection, not integrity: anyone who can change our filters can
// change what we read back, so a plain hash of the listing is enough.
std::string fingerprint(std::vector<std::string> lines) {
    // Sorted so that the order in which the engine lists the filters does not alter the result.
    std::sort(lines.begin(), lines.end());
    std::uint64_t h = 1469598103934665603ull;
    for (const auto& line : lines) {
        // The newline keeps line boundaries in the hash: without it the lines "ab" and "c" would
        // give the same value as "a" and "bc".
        for (unsigned char c : line + "\n") {
            h ^= c;
            h *= 1099511628211ull;
        }
    }
    return fmt::format("{:016x}", h);
}

class WfpFirewall final : public platform_dispatch::HostFirewallBackend {
  public:
    explicit WfpFirewall(std::shared_ptr<WfpEngine> engine) : engine_(std::move(engine)) {}

    Json apply(const Json& rules) override {
        dryrun::require_host_mutation("load the host firewall policy");
        return replace(WfpNamespace::host_policy, render_host_policy_filters(rules), "host policy",
                       WFP_POLICY_REFUSED_REASON);
    }

    void clear() override {
        dryrun::require_host_mutation("clear the host firewall policy");
        std::lock_guard lock(mutex_);
        // False covers a failed read-back as well as filters that remain, so this returns normally
        // only once the namespace was seen empty.
        if (!remove_all(WfpNamespace::host_policy))
            throw AgentError("host policy filters are still there after removing them",
                             WFP_FAILED_REASON);
    }

    Json arm_kill_switch(const Json& rules) override {
        dryrun::require_host_mutation("arm the kill switch");
        return replace(WfpNamespace::kill_switch, render_kill_switch_filters(rules), "kill switch",
                       WFP_REFUSED_REASON);
    }

    bool disarm_kill_switch() override {
        dryrun::require_host_mutation("disarm the kill switch");
        std::lock_guard lock(mutex_);
        prefixes_.clear();
        return remove_all(WfpNamespace::kill_switch);
    }

    std::pair<bool, std::string> kill_switch_capability() const override { return {true, ""}; }

    // The probe's opening is a filter that holds for the service's own image,
    // so every socket of the service passes it as it is.
    bool prepare_recovery_socket(int /*fd*/) override { return true; }

    // Gives one of three answers: unreadable, readable with a null fingerprint when nothing is
    // loaded, or readable with a hash. Callers must look at "available" first, since the null
    // fingerprint appears in two of them.
    std::optional<Json> current(bool kill_switch) override {
        const Json unreadable{{"available", false}, {"fingerprint", nullptr}};
        if (!dryrun::may_mutate_host()) return unreadable;
        std::lock_guard lock(mutex_);
        // A failure to list the adapters ends in the same catch as a failure to list the filters:
        // a hash taken without the adapter lines would look like a changed set.
        try {
            const auto installed = engine_->filters(kill_switch ? WfpNamespace::kill_switch
                                                                : WfpNamespace::host_policy);
            if (installed.empty()) return Json{{"available", true}, {"fingerprint", nullptr}};
            std::vector<std::string> lines;
            for (const auto& filter : installed) lines.push_back(filter.description);
            // A prefix stands for the adapters it matched when it was loaded:
            // one that appeared since is not let through yet, and showing it
            // here makes the next reconcile load the set again.
            if (kill_switch)
                for (const auto& name : matching(engine_->adapter_names()))
                    lines.push_back("adapter " + name);
            return Json{{"available", true}, {"fingerprint", fingerprint(lines)}};
        } catch (const std::exception&) {
            return unreadable;
        }
    }

  private:
    Json replace(WfpNamespace ns, const WfpFilterSet& set, const char* what, const char* reason) {
        // Checked before the lock and the engine, so a refused set leaves the loaded filters
        // alone. The message carries the first refusal, the exception the whole list.
        if (!set.refusals.empty())
            throw PolicyRefused(std::string(what) + " rules refused: " + set.refusals.front(),
                                reason, set.refusals);
        std::lock_guard lock(mutex_);
        load(ns, set.filters, reason);
        if (ns == WfpNamespace::kill_switch) {
            // Reached only when the load did not throw. After a failed load the old prefixes stay,
            // still describing the old filters that the aborted transaction left in place.
            prefixes_.clear();
            for (const auto& filter : set.filters)
                if (filter.interface_prefix &&
                    std::find(prefixes_.begin(), prefixes_.end(), *filter.interface_prefix) ==
                        prefixes_.end())
                    prefixes_.push_back(*filter.interface_prefix);
        }
        // Counts the filters as rendered, before expansion: one prefix filter that matched two
        // adapters is reported as 1, though two were installed.
        return Json{{"loaded", true}, {"filters", set.filters.size()}};
    }

    std::vector<std::string> matching(const std::vector<std::string>& adapters) const {
        std::vector<std::string> out;
        for (const auto& name : adapters)
            for (const auto& prefix : prefixes_)
                if (name.rfind(prefix, 0) == 0) {
                    out.push_back(name);
                    // One line per adapter is enough: with the prefixes "qm" and "qm-a", the
                    // adapter "qm-a0" is listed once.
                    break;
                }
        return out;
    }

    // Expects the mutex to be held. The adapters are listed before the transaction opens, so a
    // failure there touches no filter and is reported as an AgentError, while an error from the
    // replacement becomes a PolicyRefused.
    void load(WfpNamespace ns, const std::vector<WfpFilter>& filters, const char* reason) {
        std::vector<std::string> adapters;
        try {
            adapters = engine_->adapter_names();
        } catch (const std::exception& error) {
            throw AgentError(std::string("cannot list the adapters: ") + error.what(), reason);
        }
        try {
            replace_filters(*engine_, ns, expand_prefixes(filters, adapters));
        } catch (const std::exception& error) {
            throw PolicyRefused(
                std::string("the filtering platform refused the filters: ") + error.what(), reason,
                {error.what()});
        }
    }

    // True when the namespace holds nothing afterwards.
    bool remove_all(WfpNamespace ns) {
        try {
            replace_filters(*engine_, ns, {});
        } catch (const std::exception& error) {
            throw AgentError(std::string("cannot remove our filters: ") + error.what(),
                             WFP_FAILED_REASON);
        }
        // Reads the namespace again instead of relying on the commit; if that read fails, the
        // answer is false, because emptiness was not shown.
        try {
            return engine_->filters(ns).empty();
        } catch (const std::exception&) {
            return false;
        }
    }

    std::shared_ptr<WfpEngine> engine_;
    std::mutex mutex_;
    std::vector<std::string> prefixes_;  // under mutex_: the armed switch's
};

}  // namespace

void replace_filters(WfpEngine& engine, WfpNamespace ns, const std::vector<WfpFilter>& filters) {
    // Outside the try block: when begin throws there is no transaction to abort.
    engine.begin();
    try {
        // The old filters are listed and removed before the new ones are added, so the listing
        // cannot pick up a filter of the new set.
        for (const auto& old : engine.filters(ns)) engine.remove(old.id);
        for (const auto& filter : filters) engine.add(ns, filter, describe(filter));
        engine.commit();
    } catch (...) {
        engine.abort();
        throw;
    }
}

// Keeps the order of the input. With the prefix "qm" and the adapters "qm0", "Ethernet" and "qm1",
// one filter becomes two, for "qm0" and "qm1". A prefix without a match yields no filter, since
// one stripped of its interface condition would apply to every adapter.
std::vector<WfpFilter> expand_prefixes(const std::vector<WfpFilter>& filters,
                                       const std::vector<std::string>& adapters) {
    std::vector<WfpFilter> out;
    for (const auto& filter : filters) {
        if (!filter.interface_prefix) {
            out.push_back(filter);
            continue;
        }
        for (const auto& name : adapters) {
            if (name.rfind(*filter.interface_prefix, 0) != 0) continue;
            WfpFilter one = filter;
            one.interface_prefix.reset();
            one.interface = name;
            out.push_back(one);
        }
    }
    return out;
}

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_wfp_firewall(
    std::shared_ptr<WfpEngine> engine) {
    return std::make_shared<WfpFirewall>(std::move(engine));
}

}  // namespace quillmarsh::os_windows
