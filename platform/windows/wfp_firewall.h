// The Windows host firewall: the kill switch and the host policy as Windows
// Filtering Platform filters, each namespace in a sublayer of its own under
// the agent's provider.
//
// Filters live in a dynamic session: the system deletes them when the
// service's engine handle closes, crash included. That is the rule the
// service keeps everywhere: no blocking without a running agent, and a
// switch a dead run left is never restored. Nothing is persistent, so no
// boot-time state of ours can outlive an uninstall. Removal still goes by
// sublayer rather than by what this process remembers, so a filter of ours
// from anywhere is taken down with the rest.
//
// A load replaces the namespace's filters in one transaction: the host never
// holds half of the old set and half of the new. Every operation passes the
// host-mutation guard; the read-back answers "unreadable" without it.
//
// WfpEngine is the system as the applier uses it: the fake in the tests
// keeps its filters as described text, and the system's engine writes the
// same text into each filter's description so the read-back compares alike.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/backends/host_firewall.h"
#include "platform/windows/wfp_filters.h"

namespace quillmarsh::os_windows {

struct InstalledFilter {
    std::uint64_t id = 0;
    std::string description;
};

class WfpEngine {
  public:
    virtual ~WfpEngine() = default;
    // A transaction over the agent's provider and sublayers, which the
    // engine creates on first use. Raises AgentError when the engine cannot
    // be opened or the transaction begun.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void abort() noexcept = 0;
    // The filters in the namespace's sublayer; raises when they cannot be read.
    virtual std::vector<InstalledFilter> filters(WfpNamespace ns) = 0;
    // `filter` has no interface prefix left; `description` is describe() of it.
    virtual void add(WfpNamespace ns, const WfpFilter& filter, const std::string& description) = 0;
    virtual void remove(std::uint64_t id) = 0;
    // The names of the host's adapters, for the interface prefixes.
    virtual std::vector<std::string> adapter_names() = 0;
};

// Replaces every filter of the namespace with `filters` in one transaction
// (none given: removes them); the engine's error after aborting it.
void replace_filters(WfpEngine& engine, WfpNamespace ns, const std::vector<WfpFilter>& filters);

// The filters with each interface prefix replaced by one filter per adapter
// whose name starts with it (none when no adapter does yet).
std::vector<WfpFilter> expand_prefixes(const std::vector<WfpFilter>& filters,
                                       const std::vector<std::string>& adapters);

std::shared_ptr<platform_dispatch::HostFirewallBackend> make_wfp_firewall(
    std::shared_ptr<WfpEngine> engine);

// The system's engine: our own provider and sublayer keys, programs matched
// by the image paths of wireguard-go.exe and the service beside the running
// program. Raises WindowsUnavailable off Windows.
std::shared_ptr<WfpEngine> make_system_wfp_engine();

inline constexpr const char* WFP_REFUSED_REASON = platform_dispatch::FIREWALL_REFUSED_REASON;
inline constexpr const char* WFP_FAILED_REASON = platform_dispatch::FIREWALL_FAILED_REASON;
inline constexpr const char* WFP_POLICY_REFUSED_REASON =
    platform_dispatch::FIREWALL_POLICY_REFUSED_REASON;

}  // namespace quillmarsh::os_windows
