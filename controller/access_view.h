// The user's view of access: which apps they may reach and through which
// site, and the two messages a user can send upward (an answer to "was this
// you?" and an access request). Neither message opens anything on this
// device: the appliance and the people who run it decide, and no path leads
// from here to the host firewall.
//
// Holds no state and no lock of its own: it reads the held grant, the last
// reconcile's sites and the fleet, each under their own short locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::broker {
class BrokerClient;
}
namespace quillmarsh::tunnel {
class GrantCache;
class MultiTunnelManager;
}  // namespace quillmarsh::tunnel

namespace quillmarsh::service {

class Connection;

class AccessView {
  public:
    struct Sources {
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        std::function<std::optional<std::string>()> device_id;
    };

    AccessView(Sources sources, const tunnel::GrantCache& grant,
               std::shared_ptr<tunnel::MultiTunnelManager> fleet, const Connection& connection);

    // The Access tab: the grant's apps by site with each site's state now.
    Json access() const;
    Json report_connection_answer(const std::string& event_id, const std::string& answer);
    Json request_access(const std::string& target, const std::string& reason);

    // The grant's primary site's name; never its id.
    static std::optional<std::string> primary_site_name(const Json& grant);

  private:
    Sources sources_;
    const tunnel::GrantCache& grant_;
    std::shared_ptr<tunnel::MultiTunnelManager> fleet_;
    const Connection& connection_;
};

}  // namespace quillmarsh::service
