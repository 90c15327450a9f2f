// Controller construction, the starting state, the lifecycle, the broker
// client and its reachability record, and the org agent policy.
#include <chrono>

#include "agent_controller.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/errors.h"
#include "utils/log_router.h"
#include "utils/secrets.h"

namespace quillmarsh::service {

// Builds the controller, wires its parts together with callbacks, and owns the lifecycle state,
// the broker client and the reachability record. load_state sets the starting state from the
// stored credential; after that, changes go through _apply, which swaps the state and then carries
// out the actions the transition asks for. broker() creates the client on first use, and a policy
// that changes the proxy drops it so the next call builds another. The state, the client and the
// record each have their own mutex.
double monotonic_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time can be compared with broker expiries but may jump when the clock is set, so the
// constructor gives posture and network trust a steady clock by default.
double system_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Options left empty get working defaults. The callbacks capture this and look members up when
// called, and some reach parts listed later, as the kill switch's do with connection_. A part must
// therefore not call its callbacks from its own constructor.
AgentController::AgentController(ControllerOptions options)
    : clock_(options.clock ? std::move(options.clock) : Clock(system_clock_now)),
      steps_(std::move(options.steps)),
      broker_(std::move(options.broker)),
      tunnel_(options.tunnel ? std::move(options.tunnel)
                             : std::make_shared<tunnel::MultiTunnelManager>()),
      names_(options.names ? std::move(options.names)
                           : std::make_shared<host_resolution::HostResolver>()),
      config_(options.config ? std::move(*options.config) : config::load()),
      settings_(config_, agent_policy_),
      firewall_(std::move(options.firewall)),
      kill_switch_(
          KillSwitchEnforcer::Sources{
              [this] { return _kill_switch_inputs(); }, [this] { return connection_.stopping(); },
              [this](const std::string& host) { return connection_.known_addresses(host); }},
          firewall_, config_, agent_policy_),
      host_policy_(HostPolicyEnforcer::Sources{[this] { return _host_policy_context(); },
                                               [this] { return broker(); }},
                   firewall_),
      diagnostics_(
          DiagnosticsSupport::Sources{[this] { return clock_(); }, [this] { return broker(); },
                                      [this] { return diagnostics(); },
                                      [this](support::BundleInputs& in) { _bundle_facts(in); }},
          config_),
      update_(UpdateOrchestrator::Sources{[this] { return clock_(); }, [this] { return broker(); },
                                          [this] { return tunnel_->any_up(); },
                                          [this] {
                                              std::lock_guard<std::mutex> lock(broker_mutex_);
                                              // ok is empty until a first result is noted, and an
                                              // empty optional does not equal true, so an unknown
                                              // broker counts as not reachable.
                                              return broker_record_.ok == true;
                                          },
                                          options.running_version},
              config_, agent_policy_),
      flows_(FlowCollector::Sources{[this] { return clock_(); }, [this] { return broker(); },
                                    [this] { return connection_.protected_routes(); }, nullptr},
             config_),
      posture_(PostureReporter::Sources{[this] { return state() != constants::STATE_UNENROLLED; },
                                        [this] { return broker(); }, monotonic_now},
               config_),
      enrolment_(Enrolment::Sources{[this] { return clock_(); }, [this] { return broker(); },
                                    [this] { return state() != constants::STATE_UNENROLLED; },
                                    [this] { _apply(state_machine::EV_ENROLLED); }},
                 config_),
      connection_(
          Connection::Sources{
              [this] { return clock_(); }, [this] { return broker(); },
              [this] { return config_.device_uuid(); }, [this] { posture(true); },
              [this](bool reachable, const std::optional<std::string>& why) {
                  _note_broker(reachable, why);
              },
              [this](const broker::AnswerDocuments& documents) { _adopt_documents(documents); },
              [this] { diagnostics_.answer_pending_log_tail(); },
              [this](state_machine::Event event, const std::optional<std::string>& why) {
                  _apply(event, why);
              },
              [this] { kill_switch(); }, [this] { return state() == constants::STATE_CONNECTED; },
              [this] { return to_json(status()); }, [this] { return sign_in_.session_expiry(); },
              [this] { return kill_switch_.names_to_hold(); }},
          Connection::Collaborators{tunnel_, names_}, config_, grant_, agent_policy_),
      access_(AccessView::Sources{[this] { return broker(); },
                                  [this] { return config_.device_uuid(); }},
              grant_, tunnel_, connection_),
      sign_in_(SignInSession::Sources{
                   [this] { return clock_(); }, [this] { return broker(); },
                   [this] { return config_.device_uuid(); },
                   [this](bool reachable, const std::optional<std::string>& why) {
                       _note_broker(reachable, why);
                   },
                   [this] { connection_.end_pause(); },
                   [this](const std::string& sentence) { _session_lapsed(sentence); }},
               config_),
      monotonic_(options.monotonic ? std::move(options.monotonic) : Clock(monotonic_now)),
      network_(config_, agent_policy_, tunnel_, monotonic_) {}

AgentController::~AgentController() {
    // Done in the destructor body, while the members that the sign-in callbacks use, such as the
    // config and connection, still exist.
    sign_in_.stop();
}

// Returns the shared client, building it under the lock so that two first callers cannot make two.
// Callers hold their own reference, so a client dropped by a policy change lives until their calls
// are finished.
std::shared_ptr<broker::BrokerClient> AgentController::broker() {
    std::lock_guard<std::mutex> lock(broker_client_mutex_);
    if (broker_) return broker_;
    const Json cfg = config_.copy();
    broker::BrokerClientOptions options;
    options.device_token = secrets::get_secret(secrets::DEVICE_TOKEN, false);
    options.verify_tls = truthy(cfg["verify_tls"]);
    if (cfg["pinned_broker_spki"].is_string())
        options.pinned_spki = cfg["pinned_broker_spki"].get<std::string>();
    options.login_portal_origins = cfg["login_portal_origins"];
    options.proxy = agent_policy_.broker_proxy(cfg["broker_proxy"]);
    const std::string url =
        cfg["broker_url"].is_string() ? cfg["broker_url"].get<std::string>() : std::string();
    try {
        // The client is put in broker_ before the stopping test below, all under the lock.
        // begin_shutdown marks stopping before it takes this lock, so either it finds this client
        // and cancels it, or the test below sees the mark.
        broker_ = std::make_shared<broker::BrokerClient>(url, std::move(options));
    } catch (const BrokerError& error) {
        // Nothing is kept: the next call tries again.
        throw BrokerError(error.what(), NOT_HTTPS_REASON, error.status());
    }
    // Built after begin_shutdown looked for a client to cancel.
    if (connection_.stopping()) broker_->cancel();
    return broker_;
}

std::string AgentController::load_state() {
    return _step<std::string>("load_state", nullptr, [&]() -> std::string {
        // A store that answers with an error (rather than "absent") stops the
        // start: guessing would either claim an identity or throw one away.
        const bool credential = secrets::get_secret(secrets::DEVICE_TOKEN, false).has_value();
        const bool session = secrets::get_secret(secrets::LOGIN_SESSION_TOKEN, false).has_value();
        // Only the device credential decides the starting state; a stored session affects the
        // sign-in record alone.
        const std::string state = state_machine::initial_state(credential);
        {
            std::lock_guard<std::mutex> lock(lifecycle_mutex_);
            lifecycle_ = Lifecycle{state, std::nullopt};
        }
        // Only the cloud knows whether the stored session still holds; claim
        // nothing until the first session check.
        if (session) sign_in_.note_stored_session();
        enrolment_.load_record();
        return state;
    });
}

// Returns a copy taken under the lock. The state may change right after, so a caller that needs
// one consistent answer should keep the value rather than ask twice.
std::string AgentController::state() const {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    return lifecycle_.state;
}

std::optional<std::string> AgentController::reason() const {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    return lifecycle_.reason;
}

// The outer mutex keeps whole transitions, actions included, from overlapping. The lifecycle mutex
// covers only the swap, because code run by an action may ask for state() and would deadlock if it
// were still held. For the same reason an action must not call _apply again.
state_machine::Transition AgentController::_apply(state_machine::Event event,
                                                  const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> serial(apply_mutex_);
    state_machine::Transition result;
    {
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        result = state_machine::transition(lifecycle_.state, lifecycle_.reason, event, reason);
        // The new state is visible before the actions run, so a reader can see it while the tunnel
        // is still coming down.
        lifecycle_ = Lifecycle{result.state, result.reason};
    }
    for (auto action : result.actions) {
        switch (action) {
            case state_machine::ACT_DROP_TUNNEL:
                tunnels_down();
                grant_.clear();
                break;
            case state_machine::ACT_WIPE_CREDENTIAL:
                secrets::delete_secret(secrets::DEVICE_TOKEN);
                break;
        }
    }
    return result;
}

// Called back by the sign-in part when a session lapses. Each stage logs its own failure, so the
// kill switch is reconciled even if the tunnel did not come down, and in that order so it plans
// from the state after the lapse.
void AgentController::_session_lapsed(const std::string& sentence) {
    const auto logger = log_router::get_logger("misc", "sign_in");
    try {
        _apply(state_machine::EV_SESSION_LAPSED, sentence);
    } catch (const std::exception& error) {
        logger->error("could not take the tunnel down after a lapsed sign-in: {}", error.what());
    }
    try {
        kill_switch();
    } catch (const std::exception& error) {
        logger->error("could not reconcile the kill switch after a lapsed sign-in: {}",
                      error.what());
    }
}

void AgentController::tunnels_down() {
    return _step<void>("tunnels_down", nullptr, [&]() -> void { connection_.tunnels_down(); });
}

Json AgentController::settle_tunnel() {
    return _step<Json>("settle_tunnel", nullptr,
                       [&]() -> Json { return connection_.settle_leftovers(); });
}

Json AgentController::connect() {
    return _step<Json>("connect", nullptr, [&]() -> Json { return connection_.connect(true); });
}

// Takes the same path as connect with the flag turned off; tick uses it when the grant needs a
// refresh.
Json AgentController::reconnect() {
    return _step<Json>("reconnect", nullptr, [&]() -> Json { return connection_.connect(false); });
}

bool AgentController::paused_now() const {
    return _step<bool>("paused_now", nullptr, [&]() -> bool { return connection_.paused_now(); });
}

void AgentController::_note_broker(bool reachable, const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> lock(broker_mutex_);
    broker_record_.ok = reachable;
    // Success clears the reason even if one was passed. A failure noted with "timed out" followed
    // by a success leaves ok true and reason null, so old text cannot linger.
    broker_record_.reason = reachable ? std::nullopt : reason;
}

Json AgentController::broker_record() const {
    std::lock_guard<std::mutex> lock(broker_mutex_);
    Json out = Json::object();
    // Three values are possible: null before any result was noted, then true or false.
    out["ok"] = broker_record_.ok ? Json(*broker_record_.ok) : Json(nullptr);
    out["reason"] = broker_record_.reason ? Json(*broker_record_.reason) : Json(nullptr);
    return out;
}

void AgentController::configure_agent_policy(const std::string& path) {
    return _step<void>("configure_agent_policy", Json(path),
                       [&]() -> void { agent_policy_.configure(path); });
}

// Returns true only when adopting the policy changed something. A refusal that is a string takes
// precedence over any policy passed with it.
bool AgentController::_apply_agent_policy(const Json& policy, const Json& refusal) {
    return _step<bool>("_apply_agent_policy", Json::array({policy, refusal}), [&]() -> bool {
        if (refusal.is_string()) {
            // The held policy stands: one bad answer must not unpin a fleet.
            log_router::get_logger("policy", "agent_policy")
                ->warn("org agent policy refused, keeping the one in force: {}",
                       refusal.get<std::string>());
            return false;
        }
        // Read before adopt, which may replace it. Both readings pass null for the local setting,
        // so the comparison shows only a change made by the policy.
        const auto proxy_before = agent_policy_.broker_proxy(nullptr);
        const bool changed = agent_policy_.adopt(policy);
        if (changed && agent_policy_.broker_proxy(nullptr) != proxy_before) {
            // The next broker call goes the new way; calls in flight keep theirs.
            std::lock_guard<std::mutex> lock(broker_client_mutex_);
            broker_.reset();
        }
        return changed;
    });
}

}  // namespace quillmarsh::service
