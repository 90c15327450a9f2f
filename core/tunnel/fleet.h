// The tunnel fleet: one TunnelManager per granted site, keyed by site id, each
// reconciled on its own so that one site's failure stays with that site.
//
// Besides the broker's site ids the map may hold leftovers found at start-up:
// "leftover:<interface>", ours but still up after a teardown (every reconcile
// tries again), and "unattributed:<interface>", our naming without a
// configuration of ours beside it (never torn down, only held so that the
// fleet still counts it as up and the kill switch keeps working).
//
// The map's lock is held only for lookups, inserts, removals and snapshots,
// never across a backend call. Readers work on a snapshot. Put-backs and holds
// insert only into a free key, so a manager made by a concurrent reconcile is
// never replaced.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/backends/tunnel_backend.h"
#include "tunnel/manager.h"
#include "utils/json.h"

namespace quillmarsh::tunnel {

inline constexpr const char* STRANDED_SITE_PREFIX = "leftover:";
inline constexpr const char* UNATTRIBUTED_SITE_PREFIX = "unattributed:";
inline constexpr std::size_t MAX_CONCURRENT_SITES = 8;
// What one reconcile's bring-ups may take in all, however many sites it has.
inline constexpr std::chrono::seconds RECONCILE_BUDGET{30};

// Whether anything is up, as one tunnel would answer. What the user is told
// comes from the per-site results, so a partial connection never reads as full
// protection.
struct _FleetState {
    bool is_up = false;
    std::optional<std::string> interface;  // the up site whose id sorts first
    std::optional<bool> verified;          // true only when every up site is verified
    Json liveness;                         // the rolled-up grade, or null
    Json to_json() const;                  // {is_up, interface, verified, liveness}
};

class MultiTunnelManager {
  public:
    using ManagerFactory = std::function<std::shared_ptr<TunnelManager>(const std::string&)>;

    // The platform's tunnel backend, resolved by each manager on first use.
    MultiTunnelManager();
    // `backend` goes to every manager the default factory makes; `factory`
    // replaces that factory; `options` go to the default factory's managers
    // and give the fleet its clock.
    explicit MultiTunnelManager(std::shared_ptr<platform_dispatch::TunnelBackend> backend,
                                ManagerFactory factory = {}, ManagerOptions options = {});
    virtual ~MultiTunnelManager() = default;
    MultiTunnelManager(const MultiTunnelManager&) = delete;
    MultiTunnelManager& operator=(const MultiTunnelManager&) = delete;

    // Makes the tunnels match the grant. Never raises for one site's failure.
    // {"sites": [site result...], "connected": n, "orphaned": [...],
    //  "any_failed": bool, "reason": the grant's blocked_reason or null}.
    // A site result: site_id, name, region, interface, is_primary, app_count,
    // state, reason, unresolved, and `verified` (connected, dropped and
    // teardown-failure results) and `liveness` (connected results).
    virtual Json reconcile(const Json& grant, const std::string& private_key, bool full_tunnel,
                           const Json& resolvers, const Json& resolved_hosts, double now);

    virtual _FleetState state() const;
    // Whether any site's tunnel is up (held leftovers included).
    virtual bool any_up() const;
    // The worst liveness grade of the up sites; null when none is up.
    virtual Json liveness() const;
    // Site id -> {up, interface, verified, liveness}, held leftovers included.
    virtual Json site_states() const;
    // Site id -> observation (or null) for every up site, read now.
    virtual Json refresh_liveness();
    virtual std::set<std::string> active_sites() const;
    std::map<std::string, std::shared_ptr<TunnelManager>> managers() const;

    // Start-up pass over records {"interface", "managed"} found on the host:
    // {"removed": [...], "held": [...], "unattributed": [...]}.
    virtual Json settle_leftovers(const Json& records);

    // Every site down, in key order; the interfaces actually taken down.
    virtual std::vector<std::string> down_all();
    virtual std::vector<std::string> down() { return down_all(); }

  protected:
    Json _reconcile_site(const Json& grant, const Json& entry, const std::string& private_key,
                         bool full_tunnel, const Json& resolvers, const Json& resolved_hosts,
                         double now);
    std::optional<std::string> _down_site(const std::string& key);
    bool _hold(const std::string& key, std::shared_ptr<TunnelManager> manager);
    double now() const;

  private:
    std::shared_ptr<platform_dispatch::TunnelBackend> backend_;
    ManagerFactory factory_;
    ManagerOptions options_;
    mutable std::mutex _managers_lock;
    std::map<std::string, std::shared_ptr<TunnelManager>> _managers;
};

}  // namespace quillmarsh::tunnel
