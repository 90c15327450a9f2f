// The one controller of the service: the agent's state, every operation the
// desktop UI drives over IPC and every step the run loop sequences.
//
// Declared once here; implemented in one source file per concern
// (controller_state.cpp, controller_loop.cpp, ...). Decisions that can be pure
// live in modules under agent/app/.
//
// Threads: the loop thread runs tick() and the scheduled calls; IPC handler
// threads read status and friends at the same time. Every field an IPC reader
// sees is published under a short mutex (see the field groups below).
//
// The loop-facing operations are virtual so that tests can record the order
// the loop calls them in and inject failures.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "policy/state_machine.h"
#include "utils/json.h"

namespace quillmarsh::service {

// Current UTC time as epoch seconds (fractional).
using Clock = std::function<double()>;
double system_clock_now();

struct ControllerOptions {
    std::optional<Json> config;  // default: a fresh load of the configuration
    Clock clock;                 // default: the system clock
};

class AgentController {
public:
    explicit AgentController(ControllerOptions options = {});
    virtual ~AgentController();
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;

    // --- state (controller_state.cpp) ---
    std::optional<std::string> device_uuid() const;
    virtual std::string load_state();
    state_machine::Transition _apply(state_machine::Event event,
                                     const std::optional<std::string>& reason = std::nullopt);
    void _note_broker(bool reachable, const std::optional<std::string>& reason = std::nullopt);
    std::string state() const;
    std::optional<std::string> reason() const;
    Json broker_record() const;  // {"ok": bool|null, "reason": text|null}
    Json config_copy() const;

    // --- run loop (controller_loop.cpp) ---
    virtual Json tick();
    virtual int heartbeat_seconds(int fallback) const;
    virtual int posture_seconds(int fallback) const;
    void _adopt_heartbeat(const Json& answer);
    Json last_posture() const;
    std::optional<std::string> preferred_site_id() const;
    // Where the org agent policy is persisted (agent_policy.json in the state
    // folder); the loop calls it once at start.
    virtual void configure_agent_policy(const std::string& path);

    // --- start-up settling and scheduled work; each owned by its concern ---
    virtual Json settle_pf_anchors();
    virtual Json settle_tunnel();
    virtual Json settle_kill_switch();
    virtual Json settle_update_state();
    virtual void arm_update_schedule();
    virtual Json settle_managed_enrollment();
    virtual Json posture(bool refresh);
    virtual Json host_policy();
    virtual Json settle_update_check();
    // Every tunnel down (the fleet's down), for the teardown.
    virtual void tunnels_down();

    // --- steps of a pass ---
    virtual Json _expire_debug_override();
    virtual Json _expire_flow_window();
    virtual Json settle_session();
    virtual bool paused_now() const;
    virtual bool grant_needs_refresh(double now) const;
    virtual Json connect();
    virtual Json _send_heartbeat();
    virtual void _apply_diagnostics(const Json& document);
    virtual bool _apply_agent_policy(const Json& policy, const Json& refusal);
    virtual void _apply_posture_requirements(const Json& document);
    virtual void _apply_flow_collection(const Json& document);
    virtual void refresh_liveness();
    virtual void _reconcile_kill_switch();
    virtual Json _settle_addresses();
    virtual void _report_flows();
    virtual std::optional<std::string> _captive_reason();

protected:
    double now() const { return clock_(); }

private:
    Clock clock_;

    // Configuration map, loaded once; saved keys are written into it.
    mutable std::mutex config_mutex_;
    Json config_;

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

    // Posture and site preference, written by the loop's heartbeat path.
    struct HeartbeatView {
        Json last_posture;  // null or a map with at least "verdict"
        std::optional<std::string> preferred_site_id;
    };
    mutable std::mutex heartbeat_mutex_;
    HeartbeatView heartbeat_;
};

}  // namespace quillmarsh::service
