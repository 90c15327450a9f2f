// Where this device is and whether that network can be trusted: the host's
// observation, the two probe caches (captive portal, appliance proof) tied to
// the network they were taken on, the trust verdict, the Network tab, and the
// portal answers the loop and the kill switch need.
//
// Probes run only from the Network tab, the self-check and the loop's
// broker-unreachable path; the status path reads the caches and the host,
// never the network. Probes run outside the cache's mutex; two callers racing
// cost at most one extra probe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "utils/json.h"

namespace quillmarsh::agent_policy {
class AgentPolicy;
}
namespace quillmarsh::platform_dispatch {
class NetcontextBackend;
}
namespace quillmarsh::tunnel {
class MultiTunnelManager;
}

namespace quillmarsh::service {

class ConfigStore;

class NetworkTrust {
  public:
    using Backend = std::function<std::shared_ptr<platform_dispatch::NetcontextBackend>()>;

    // `monotonic` gives seconds for cache ages; `backend` defaults to the
    // platform's registered one.
    NetworkTrust(const ConfigStore& config, const agent_policy::AgentPolicy& policy,
                 std::shared_ptr<tunnel::MultiTunnelManager> fleet,
                 std::function<double()> monotonic, Backend backend = nullptr);

    // What the host sees of its network; empty when nothing (never raises,
    // opens no connection).
    Json observe() const;
    // {trust, evidence, reason}; never probes. Only an appliance proof taken
    // on this network within its time to live counts.
    Json trust_verdict(const std::optional<Json>& observations = std::nullopt) const;
    bool on_trusted_network() const;
    // The cached probe results, re-taken when the network moved, the cache
    // lapsed, or `force`.
    Json captive_state(const std::optional<Json>& observations = std::nullopt, bool force = false);
    Json box_identity_state(const std::optional<Json>& observations = std::nullopt,
                            bool force = false);
    // The Network tab; may probe. `tunnel_mode` is the connection's.
    Json network_context(const std::string& tunnel_mode);
    Json dns_through_tunnel() const;  // true, false or null
    // From the cached captive result only: (portal seen, seconds since first seen).
    std::pair<bool, double> captive_now();
    // The portal's sentence when a probe (cached or fresh) finds one; never raises.
    std::optional<std::string> captive_reason();

  private:
    enum class Probe { Captive, Box };
    Json cached_probe(Probe which, const Json& observations, bool force);

    const ConfigStore& config_;
    const agent_policy::AgentPolicy& policy_;
    std::shared_ptr<tunnel::MultiTunnelManager> fleet_;
    std::function<double()> monotonic_;
    Backend backend_;

    // Each cache is tied to the fingerprint of the network it was taken on.
    struct ProbeCache {
        Json result;               // null before the first probe
        std::optional<double> at;  // monotonic seconds
        std::string taken_on;      // fingerprint when the result was taken
        std::string fingerprint;   // last non-empty fingerprint this cache saw
    };
    struct Record {
        ProbeCache captive;
        ProbeCache box;
        std::optional<double> captive_since;  // monotonic seconds
    };
    mutable std::mutex mutex_;
    Record record_;
};

}  // namespace quillmarsh::service
