// Controller construction, the lifecycle and the broker-reachability record.
#include <chrono>

#include "agent_controller.h"
#include "utils/config.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {
log_router::Logger logger() { return log_router::get_logger("misc", "controller"); }
}  // namespace

double system_clock_now() {
    using namespace std::chrono;
    // duration<double> counts seconds and keeps the fraction, so 1,500 ms past the epoch gives
    // 1.5. This is wall-clock time and jumps when the system time is set.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// config::load() runs only when the options carry no configuration, so a caller that passes one
// does not trigger a load.
AgentController::AgentController(ControllerOptions options)
    : clock_(options.clock ? std::move(options.clock) : Clock(system_clock_now)),
      config_(options.config ? std::move(*options.config) : config::load()) {}

AgentController::~AgentController() = default;

std::optional<std::string> AgentController::device_uuid() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    const Json& value = config_["device_uuid"];
    // A value of another type, such as null, or an empty string counts as no uuid, so callers
    // never receive an empty one.
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    return std::nullopt;
}

Json AgentController::config_copy() const {
    std::lock_guard<std::mutex> lock(config_mutex_);
    return config_;
}

std::string AgentController::load_state() {
    // Until the credential store is wired in, no device credential can be
    // found, so every start is an unenrolled one.
    const std::string state = state_machine::initial_state(false);
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    lifecycle_ = Lifecycle{state, std::nullopt};
    return state;
}

std::string AgentController::state() const {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    return lifecycle_.state;
}

std::optional<std::string> AgentController::reason() const {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    return lifecycle_.reason;
}

state_machine::Transition AgentController::_apply(state_machine::Event event,
                                                  const std::optional<std::string>& reason) {
    // Held until the last action has run, so a second event waits for the first one's teardown.
    // The mutex is not recursive: an action calling _apply on the same thread would deadlock.
    std::lock_guard<std::mutex> serial(apply_mutex_);
    state_machine::Transition result;
    {
        // Released before the actions run, so tunnels_down() may call state() or reason(), and IPC
        // readers see the new state while the tunnels are still coming down.
        std::lock_guard<std::mutex> lock(lifecycle_mutex_);
        result = state_machine::transition(lifecycle_.state, lifecycle_.reason, event, reason);
        lifecycle_ = Lifecycle{result.state, result.reason};
    }
    for (auto action : result.actions) {
        switch (action) {
            case state_machine::ACT_DROP_TUNNEL:
                tunnels_down();
                break;
            case state_machine::ACT_WIPE_CREDENTIAL:
                logger()->info("the device credential is to be wiped");
                break;
        }
    }
    return result;
}

void AgentController::_note_broker(bool reachable, const std::optional<std::string>& reason) {
    std::lock_guard<std::mutex> lock(broker_mutex_);
    broker_record_.ok = reachable;
    // A reason passed along with reachable set to true is dropped, so a success also clears the
    // text of an earlier failure.
    broker_record_.reason = reachable ? std::nullopt : reason;
}

Json AgentController::broker_record() const {
    std::lock_guard<std::mutex> lock(broker_mutex_);
    Json out = Json::object();
    // Tests whether a value is present, not what it is: a recorded false comes out as false, not
    // null.
    out["ok"] = broker_record_.ok ? Json(*broker_record_.ok) : Json(nullptr);
    out["reason"] = broker_record_.reason ? Json(*broker_record_.reason) : Json(nullptr);
    return out;
}

}  // namespace quillmarsh::service
