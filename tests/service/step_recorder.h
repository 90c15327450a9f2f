// A step hook that records the steps of the loop, the start-up and the
// teardown in the order the controller runs them, answers in place of most of
// them, and can be told to fail one, for tests of the loop's order, timers
// and error handling. Handed to the controller through its options.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_controller.h"
#include "utils/config.h"

namespace quillmarsh::testing {

// The built-in configuration, without reading any file.
inline service::ControllerOptions options_with_defaults() {
    service::ControllerOptions options;
    options.config = config::DEFAULTS();
    return options;
}

class StepRecorder : public std::enable_shared_from_this<StepRecorder> {
  public:
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(calls_.begin(), calls_.end(), name);
    }
    Json argument(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = arguments_.find(name);
        return it == arguments_.end() ? Json() : it->second;
    }

    // Runs when the named step is recorded: throw from it to inject a failure.
    std::map<std::string, std::function<void()>> on;
    // The heartbeat answer; a function may throw.
    std::function<Json()> heartbeat = [] { return Json::object(); };
    std::function<Json()> do_connect = [] { return Json{{"state", "connected"}}; };
    bool paused = false;
    bool needs_refresh = false;
    std::optional<std::string> captive;
    int wait_seconds = 0;
    int posture_interval = 900;
    // Whether the pass itself runs (its steps still answered here).
    bool real_tick = false;

    Json anchors = Json{{"changed", false}, {"reason", nullptr}};
    Json tunnels = Json{
        {"looked", true}, {"removed", Json::array()}, {"held", Json::array()}, {"reason", nullptr}};
    Json kill_switch = Json{{"cleared", false}, {"reason", nullptr}};
    Json update_state = Json{{"decision", "none"}, {"version", nullptr}};
    Json managed = Json{{"state", "none"}, {"acted", false}};

    // A controller whose steps go through this recorder.
    std::shared_ptr<service::AgentController> controller(
        service::ControllerOptions options = options_with_defaults()) {
        options.steps = [self = shared_from_this()](const char* step, const Json& argument,
                                                    const std::function<Json()>& run) {
            return self->answer(step, argument, run);
        };
        return std::make_shared<service::AgentController>(std::move(options));
    }

  private:
    Json answer(const std::string& step, const Json& argument, const std::function<Json()>& run) {
        // Read on every pass and every schedule check; answered, not recorded.
        if (step == "paused_now") return paused;
        if (step == "grant_needs_refresh") return needs_refresh;
        if (step == "heartbeat_seconds") return wait_seconds;
        if (step == "posture_seconds") return posture_interval;
        // These two run for real, and are recorded once they ended.
        if (step == "load_state" || step == "tick") {
            const Json out = step == "load_state" || real_tick ? run() : Json{{"action", "idle"}};
            note(step, argument);
            return out;
        }
        note(step, argument);
        if (step == "settle_pf_anchors") return anchors;
        if (step == "settle_tunnel") return tunnels;
        if (step == "settle_kill_switch") return kill_switch;
        if (step == "settle_update_state") return update_state;
        if (step == "settle_managed_enrollment") return managed;
        if (step == "connect" || step == "reconnect") return do_connect();
        if (step == "_send_heartbeat") return heartbeat();
        if (step == "_apply_agent_policy" || step == "_apply_posture_requirements") return false;
        if (step == "_captive_reason") return text_or_null(captive);
        if (step == "posture" || step == "host_policy" || step == "settle_update_check")
            return Json::object();
        return nullptr;
    }
    void note(const std::string& name, const Json& argument) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(name);
            arguments_[name] = argument;
        }
        if (auto it = on.find(name); it != on.end() && it->second) it->second();
    }

    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<std::string, Json> arguments_;  // last argument seen per step
};

}  // namespace quillmarsh::testing
