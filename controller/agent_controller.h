// The one controller of the service: the agent's state, every operation the
// desktop UI drives over IPC and every step the run loop sequences.
//
// Declared once here; implemented in one source file per concern
// (controller_state.cpp, controller_loop.cpp, ...). Decisions that can be pure
// live in modules under core/.
//
// Threads: the loop thread runs tick() and the scheduled calls; IPC handler
// threads read status and friends at the same time. Every field an IPC reader
// sees is published under a short mutex (see the field groups below).
//
// The steps of a pass, of the start-up and of the teardown each go through
// `ControllerOptions::steps` when one is given, so that a test can see their
// order, answer in place of one, or make one fail.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "access_view.h"
#include "broker/client.h"
#include "broker_documents.h"
#include "config_store.h"
#include "connection.h"
#include "controller_texts.h"
#include "diagnostics_support.h"
#include "enrolment.h"
#include "flow_collector.h"
#include "host_firewall.h"
#include "host_policy_enforcer.h"
#include "kill_switch_enforcer.h"
#include "network_trust.h"
#include "policy/agent_policy.h"
#include "policy/state_machine.h"
#include "posture_reporter.h"
#include "sign_in_session.h"
#include "status_answer.h"
#include "tunnel/fleet.h"
#include "tunnel/grant_cache.h"
#include "tunnel/host_resolution.h"
#include "update_orchestrator.h"
#include "user_settings.h"
#include "utils/json.h"

namespace quillmarsh::service {

// Current UTC time as epoch seconds (fractional).
using Clock = std::function<double()>;
double system_clock_now();
// Seconds of the process's monotonic clock, for cache ages.
double monotonic_now();

// Runs one step, named, with its argument (null when it takes none): calls
// `run` for the step's own answer, or answers in its place; may throw.
using StepHook =
    std::function<Json(const char* step, const Json& argument, const std::function<Json()>& run)>;

struct ControllerOptions {
    std::optional<Json> config;                    // default: a fresh load of the configuration
    Clock clock;                                   // default: the system clock
    std::shared_ptr<broker::BrokerClient> broker;  // default: built on first use
    std::shared_ptr<tunnel::MultiTunnelManager> tunnel;    // default: a new fleet
    std::shared_ptr<host_resolution::HostResolver> names;  // default: the system resolver
    Clock monotonic;            // seconds for cache ages; default: the process's monotonic clock
    FirewallBackends firewall;  // default: the platform's registered backends
    // The version self-update acts as; empty: this build's own. Tests stand
    // in for another build of the same service.
    std::string running_version;
    // Every step of the loop passes through this when set (tests only).
    StepHook steps;
};

class AgentController {
  public:
    explicit AgentController(ControllerOptions options = {});
    ~AgentController();
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;

    // --- state (controller_state.cpp) ---
    // The broker client, built on first use from the configuration; raises
    // BrokerError when the configured URL is not https.
    std::shared_ptr<broker::BrokerClient> broker();
    std::string load_state();
    state_machine::Transition _apply(state_machine::Event event,
                                     const std::optional<std::string>& reason = std::nullopt);
    void _note_broker(bool reachable, const std::optional<std::string>& reason = std::nullopt);
    std::string state() const;
    std::optional<std::string> reason() const;
    Json broker_record() const;  // {"ok": bool|null, "reason": text|null}
    // The configuration map; saved keys are written into it.
    const ConfigStore& config() const { return config_; }

    // --- answers the UI renders (controller_status.cpp, user_settings.h) ---
    StatusAnswer status();
    Json identity();
    UserSettings& user_settings() { return settings_; }

    // --- enrolment and sign-in (enrolment.h, sign_in_session.h) ---
    Enrolment& enrolment() { return enrolment_; }
    SignInSession& sign_in() { return sign_in_; }

    // --- posture (posture_reporter.h); `posture(refresh)` is a step below ---
    PostureReporter& posture_reporter() { return posture_; }

    // --- connect, disconnect, pause, full tunnel, addresses (connection.h) ---
    Connection& connection() { return connection_; }

    // --- kill switch and host policy (controller_kill_switch.cpp) ---
    KillSwitchEnforcer& kill_switch_enforcer() { return kill_switch_; }
    HostPolicyEnforcer& host_policy_enforcer() { return host_policy_; }
    // The plan with its `enforcement`, reconciled first so that what is shown
    // is what was just enforced, and the way back held to match; never raises.
    Json kill_switch();
    // `host_policy()` is a step below.
    // --- network context and trust (network_trust.h) ---
    NetworkTrust& network_trust() { return network_; }
    // The Network tab; may probe.
    Json network_context();

    // --- access view and user requests (access_view.h) ---
    AccessView& access_view() { return access_; }

    // --- diagnostics, debug logging, log tails, support (diagnostics_support.h) ---
    // The self-check with the facts support reads first.
    Json diagnostics();
    DiagnosticsSupport& diagnostics_support() { return diagnostics_; }

    UpdateOrchestrator& updates() { return update_; }
    FlowCollector& flow_collector() { return flows_; }

    agent_policy::AgentPolicy& agent_policy() { return agent_policy_; }
    tunnel::GrantCache& grant_cache() { return grant_; }

    // --- shutdown (controller_shutdown.cpp) ---
    // The start of teardown; safe from any thread, any number of times.
    // Broker calls in flight are abandoned, and from here on no tunnel comes
    // up and the kill switch is never armed again, so the teardown's down and
    // its clearing of the switch are final.
    void begin_shutdown();

    // --- run loop (controller_loop.cpp) ---
    Json tick();
    int heartbeat_seconds(int fallback) const;
    int posture_seconds(int fallback) const;
    void _adopt_heartbeat(const Json& answer);
    // Where the org agent policy is persisted (agent_policy.json in the state
    // folder); the loop calls it once at start.
    void configure_agent_policy(const std::string& path);

    // --- start-up settling and scheduled work; each owned by its concern ---
    Json settle_pf_anchors();
    Json settle_tunnel();
    Json settle_kill_switch();
    Json settle_update_state();
    void arm_update_schedule();
    Json settle_managed_enrollment();
    Json posture(bool refresh);
    Json host_policy();
    Json settle_update_check();
    // Every tunnel down (the fleet's down), for the teardown.
    void tunnels_down();

    // --- steps of a pass ---
    Json settle_session();
    bool paused_now() const;
    Json connect();
    // The loop's connect: a pause in force when the controller lock is taken
    // wins, so one given after the loop looked is never lost.
    Json reconnect();
    Json _send_heartbeat();
    // Whether the held policy changed.
    bool _apply_agent_policy(const Json& policy, const Json& refusal);
    void refresh_liveness();

  private:
    // Runs `run` as the step `name`, through the step hook when there is one.
    template <class T, class Run>
    T _step(const char* name, const Json& argument, Run&& run) const {
        if (!steps_) return run();
        const Json answer = steps_(name, argument, [&]() -> Json {
            if constexpr (std::is_void_v<T>) {
                run();
                return nullptr;
            } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
                return text_or_null(run());
            } else {
                return Json(run());
            }
        });
        if constexpr (std::is_void_v<T>) {
            return;
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            return answer.is_string() ? T(answer.get<std::string>()) : std::nullopt;
        } else if constexpr (std::is_same_v<T, Json>) {
            return answer;
        } else {
            return answer.get<T>();
        }
    }

    // The self-check's and a support bundle's view of the other concerns.
    Json _tunnel_facts() const;
    void _bundle_facts(support::BundleInputs& in) const;

    // What the sign-in session and the connection ask of the others.
    void _session_lapsed(const std::string& sentence);
    void _adopt_documents(const broker::AnswerDocuments& documents);
    // The documents an answer carried (diagnostics, agent policy, posture
    // requirements, flow collection), each to its concern as a step of its
    // own; `answer_log_tail`: a log-tail request they carry is answered
    // before the policy can change the way to the broker.
    void _apply_documents(const Json& answer, bool answer_log_tail);
    // What the kill switch's planner needs from the other concerns.
    kill_switch::Inputs _kill_switch_inputs();
    HostPolicyEnforcer::Context _host_policy_context();

    Clock clock_;  // epoch seconds
    StepHook steps_;

    // Collaborators. The broker client is built once on first use.
    std::mutex broker_client_mutex_;
    std::shared_ptr<broker::BrokerClient> broker_;
    std::shared_ptr<tunnel::MultiTunnelManager> tunnel_;
    std::shared_ptr<host_resolution::HostResolver> names_;
    tunnel::GrantCache grant_;
    agent_policy::AgentPolicy agent_policy_;

    // Configuration map, loaded once; saved keys are written into it.
    ConfigStore config_;
    UserSettings settings_;

    // Lifecycle: state and reason are written together by _apply and read
    // whole by IPC threads.
    struct Lifecycle {
        std::string state = state_machine::STATE_UNENROLLED;
        std::optional<std::string> reason;
    };
    mutable std::mutex lifecycle_mutex_;
    Lifecycle lifecycle_;
    // _apply's transition and its actions run one at a time.
    std::mutex apply_mutex_;

    // Broker reachability: null until the broker was first asked.
    struct BrokerRecord {
        std::optional<bool> ok;
        std::optional<std::string> reason;
    };
    mutable std::mutex broker_mutex_;
    BrokerRecord broker_record_;

    // The host firewall's two users; each owns its record and its lock.
    HostFirewallReadback firewall_;
    KillSwitchEnforcer kill_switch_;
    HostPolicyEnforcer host_policy_;
    DiagnosticsSupport diagnostics_;
    UpdateOrchestrator update_;
    FlowCollector flows_;
    PostureReporter posture_;

    Enrolment enrolment_;
    Connection connection_;
    AccessView access_;
    // Its poll threads call back into this controller; the destructor stops
    // them before any other member goes.
    SignInSession sign_in_;

    // Network context and trust, over the same fleet and monotonic clock.
    Clock monotonic_;
    NetworkTrust network_;
};

}  // namespace quillmarsh::service
