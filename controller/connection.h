// The connection to the workplace: connect and reconnect (posture, the
// broker's grant, the fleet of site tunnels), disconnect and the user's
// time-boxed pause, the full-tunnel choice, the addresses behind the grant's
// names, the leftovers a previous run left, and the gate that keeps tunnels
// down once the service stops.
//
// Lock order, outermost first: the connection lock (connect, disconnect, the
// locked half of address settling); under it the lifecycle's transition lock
// (through the `apply` source), the kill switch's locks (through
// `reconcile_kill_switch`) and the host gate; the route-map and view locks
// come last and are held for a copy only. The connection lock is never held
// across a name lookup or the broker's connect call, so an IPC request
// waiting for it cannot hang on a resolver or a broker that does not answer.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "policy/state_machine.h"
#include "utils/json.h"

namespace quillmarsh::agent_policy {
class AgentPolicy;
}
namespace quillmarsh::broker {
class BrokerClient;
struct AnswerDocuments;
struct ConnectAnswer;
}  // namespace quillmarsh::broker
namespace quillmarsh::host_resolution {
class HostResolver;
}
namespace quillmarsh::tunnel {
class GrantCache;
class MultiTunnelManager;
}  // namespace quillmarsh::tunnel

namespace quillmarsh::service {

class ConfigStore;

class Connection {
  public:
    struct Sources {
        std::function<double()> now;  // epoch seconds
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        std::function<std::optional<std::string>()> device_id;
        // Collects and reports posture before the broker is asked to connect.
        std::function<void()> report_posture;
        // Whether the broker answered, and why not.
        std::function<void(bool, const std::optional<std::string>&)> note_broker;
        // The documents a connect answer carried, for their concerns.
        std::function<void(const broker::AnswerDocuments&)> adopt_documents;
        // Answers a log-tail request the last documents carried; called
        // holding no lock of this class.
        std::function<void()> answer_pending_log_tail;
        std::function<void(state_machine::Event, const std::optional<std::string>&)> apply;
        std::function<void()> reconcile_kill_switch;
        // Whether the lifecycle stands at connected.
        std::function<bool()> connected;
        // The status answer, returned by connect and disconnect.
        std::function<Json()> status;
        // When the signed-in session ends, for a pause that lasts until then.
        std::function<std::optional<double>()> session_expiry;
        // Names beyond the grant's whose addresses are held: the broker's,
        // the captive probe's while the kill switch may block lookups.
        std::function<std::vector<std::string>()> extra_names;
    };
    struct Collaborators {
        std::shared_ptr<tunnel::MultiTunnelManager> fleet;
        std::shared_ptr<host_resolution::HostResolver> names;
    };

    Connection(Sources sources, Collaborators with, ConfigStore& config, tunnel::GrantCache& grant,
               const agent_policy::AgentPolicy& policy);

    // `ends_pause`: the user's connect ends a pause; the loop's reconnect
    // yields to one in force when the connection lock is taken.
    Json connect(bool ends_pause);
    // `pause_seconds` null: a plain disconnect that keeps any earlier pause.
    Json disconnect(std::optional<long long> pause_seconds);
    // Resolves the grant's names (the only wait for name resolution in the
    // agent, without the lock), re-renders the tunnel when their addresses
    // changed, reconciles the kill switch; returns `status` when it still
    // holds, else a fresh status.
    Json settle_addresses(const Json& status);
    // Removes the tunnels a previous run left, or says why it could not.
    Json settle_leftovers();
    // Every tunnel down, waiting out a reconcile in flight.
    void tunnels_down();
    // From here on no reconcile brings a tunnel up; false when already begun.
    bool begin_shutdown();
    bool stopping() const { return stopping_.load(); }

    bool paused_now() const;
    std::optional<double> paused_until() const;
    // The pause's end as local "HH:MM" while it lasts.
    std::optional<std::string> paused_until_text() const;
    void end_pause();

    bool full_tunnel() const;
    std::string tunnel_mode() const;  // "full" or "split_include"
    Json set_full_tunnel(bool enabled);

    // The kill switch's address book: held answers only, never a lookup.
    std::vector<std::string> known_addresses(const std::string& host) const;
    Json peer_endpoints() const;  // [[address, port], ...]
    std::vector<std::string> protected_routes() const;
    // The resolution map the tunnel was last rendered from.
    Json route_map() const;
    // The last reconcile's per-site results.
    Json last_sites() const;
    // The home site the broker last preferred for this device. Recorded
    // only: reconnecting on a change would fight the broker's own failover
    // away from an unreachable preferred site.
    void note_preferred_site(const std::string& site_id);
    std::optional<std::string> preferred_site_id() const;

  private:
    std::optional<Json> adopt_answer(const broker::ConnectAnswer& answer,
                                     std::exception_ptr failure, bool superseded);
    Json reconcile_tunnel(const Json& grant, const Json& resolved);
    // The grant's app and appliance names, held answers only.
    Json held_map(const Json& grant) const;
    long long bounded_pause(const std::optional<long long>& requested) const;
    std::vector<std::string> dns_servers() const;

    Sources sources_;
    Collaborators with_;
    ConfigStore& config_;
    tunnel::GrantCache& grant_;
    const agent_policy::AgentPolicy& policy_;

    // Serialises connect, disconnect, the locked half of address settling and
    // every tunnel reconcile.
    std::mutex lock_;
    // Under lock_: a sequence moved on by every connect and disconnect, the
    // place of the last disconnect in it, and of the last connect whose
    // answer was applied. A connect whose broker answer arrives after a
    // disconnect, or after a newer connect's answer, drops it.
    std::uint64_t connect_epoch_ = 0;
    std::uint64_t last_disconnect_ = 0;
    std::uint64_t last_applied_connect_ = 0;

    // Set once by begin_shutdown; checked under the gate before a reconcile.
    std::atomic<bool> stopping_{false};
    // Held across every fleet reconcile and every tunnels_down, so a
    // reconcile that began before the shutdown ends before the teardown's down.
    std::mutex host_gate_;

    // The resolution map the tunnel was last rendered from; written under
    // lock_ before each render, read by the kill switch.
    mutable std::mutex route_map_mutex_;
    Json route_map_ = Json::object();

    // What the last reconcile and the user's pause left for display.
    mutable std::mutex view_mutex_;
    Json last_sites_ = Json::array();
    std::optional<double> paused_until_;
    std::optional<std::string> preferred_site_id_;
};

}  // namespace quillmarsh::service
