// Flow collection: the Activity tab's snapshot and, while an operator holds a
// collection window open for this device, east-west reporting.
//
// Both rest on one collection: one snapshot of the platform's flows backend,
// joined by the attribution module. Nothing is read for reporting without a
// held window. Adoption only assigns (it runs on the connect path, under the
// controller lock); a report reads the socket table and posts to the broker,
// so its caller holds no controller lock. The window, ledger and report time
// are replaced together under one mutex; reports run one at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::broker {
class BrokerClient;
}
namespace quillmarsh::flows::reporting {
class Ledger;
}
namespace quillmarsh::platform_dispatch {
class FlowsBackend;
}

namespace quillmarsh::service {

class ConfigStore;

// One display event per joined flow, for the Activity tab.
Json flow_events(const Json& flows);

class FlowCollector {
  public:
    using Backend = std::function<std::shared_ptr<platform_dispatch::FlowsBackend>()>;
    struct Sources {
        std::function<double()> clock;  // epoch seconds
        std::function<std::shared_ptr<broker::BrokerClient>()> broker;
        // The work routes: only conversations inside them are reported.
        std::function<std::vector<std::string>()> protected_routes;
        Backend backend;  // default: the platform's registered one
    };

    FlowCollector(Sources sources, const ConfigStore& config);

    // The Activity tab's payload.
    Json activity();
    // Adopts the flow-collection document of a broker answer (expires_at as
    // UTC text or epoch seconds); anything but an enabled window ends one.
    void apply(const Json& document);
    // Ends a lapsed window ({expired}).
    Json expire();
    // The cloud's notice while a window is held and not lapsed.
    std::optional<std::string> reporting_notice() const;
    // The outcome map, or null when nothing was read.
    Json report();

  private:
    struct State {
        Json window;  // the held window (expires_at in epoch seconds), or null
        std::shared_ptr<flows::reporting::Ledger> ledger;
        double reported_at = 0.0;
        std::size_t offer_limit = 0;  // records the next report may offer; 0: the window's cap
    };
    double now() const { return sources_.clock(); }
    void end_window(const std::string& cause);
    bool window_lapsed() const;
    Json collect();
    // Whether `held` is still the window in force; the caller holds mutex_.
    bool still_held_locked(const State& held) const;
    void mark_reported(const State& held, std::optional<std::size_t> next_limit);
    // Posts the next batch of `held`'s ledger; the report's outcome.
    Json send(const State& held, const std::string& device, long long out_of_scope);
    static Json accepted(const Json& reply, std::size_t records, long long out_of_scope);

    Sources sources_;
    const ConfigStore& config_;
    mutable std::mutex mutex_;
    State state_;
    std::mutex report_mutex_;
};

}  // namespace quillmarsh::service
