// A controller whose loop-facing operations record their calls and can be
// told to fail, for tests of the loop's order, timers and error handling.
#pragma once

#include <functional>
#include <map>
#include <mutex>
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

// Overrides route through note(), which records the name, runs the hook in `on` if there is one,
// and hands back a canned answer held in the public fields. A test sets those fields, lets the
// loop run, then reads calls(), count() and `arguments`. The plain getters, such as paused_now()
// and heartbeat_seconds(), return their field and leave no record.
class RecordingController : public service::AgentController {
public:
    explicit RecordingController(service::ControllerOptions options = {})
        : AgentController(std::move(options)) {}

    // Returns a copy made under the lock, so a test can walk it while another thread is still
    // recording.
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& name) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(calls_.begin(), calls_.end(), name);
    }
    // Runs instead of (or before) the named call: throw from it to inject a failure.
    std::map<std::string, std::function<void()>> on;
    // The heartbeat answer; a function may throw.
    std::function<Json()> heartbeat = [] { return Json::object(); };
    // Shared by connect() and reconnect(); only the recorded name tells which of them ran.
    std::function<Json()> do_connect = [] { return Json{{"state", "connected"}}; };
    // These plain fields are not covered by mutex_, so set them before another thread starts using
    // the controller.
    bool paused = false;
    bool needs_refresh = false;
    std::optional<std::string> captive;
    int wait_seconds = 0;
    int posture_interval = 900;

    // The base call is evaluated as an argument, so the real load is finished before the name is
    // recorded or a hook runs.
    std::string load_state() override { return note("load_state", AgentController::load_state()); }
    void configure_agent_policy(const std::string& path) override {
        note("configure_agent_policy");
        policy_path = path;
    }
    Json settle_pf_anchors() override { return note("settle_pf_anchors", anchors); }
    Json settle_tunnel() override { return note("settle_tunnel", tunnels); }
    Json settle_kill_switch() override { return note("settle_kill_switch", kill_switch); }
    Json settle_update_state() override { return note("settle_update_state", update_state); }
    void arm_update_schedule() override { note("arm_update_schedule"); }
    Json settle_managed_enrollment() override { return note("settle_managed_enrollment", managed); }
    Json posture(bool) override { return note("posture", Json::object()); }
    Json host_policy() override { return note("host_policy", Json::object()); }
    Json settle_update_check() override { return note("settle_update_check", Json::object()); }
    void tunnels_down() override { note("tunnels_down"); }
    Json tick() override {
        // As the argument is evaluated first, the steps of a real tick appear in calls() before
        // "tick" itself, and a hook on "tick" runs after them.
        if (real_tick) return note("tick", AgentController::tick());
        return note("tick", Json{{"action", "idle"}});
    }
    int heartbeat_seconds(int) const override { return wait_seconds; }
    int posture_seconds(int) const override { return posture_interval; }

    // Bare braces cannot be deduced as T, so this picks the Json overload, which records and
    // returns null.
    Json _expire_debug_override() override { return note("_expire_debug_override", {}); }
    Json _expire_flow_window() override { return note("_expire_flow_window", {}); }
    Json settle_session() override { return note("settle_session", {}); }
    bool paused_now() const override { return paused; }
    bool grant_needs_refresh(double) const override { return needs_refresh; }
    // The hook runs first: if it throws, do_connect is not reached, yet the call has been
    // recorded.
    Json connect() override {
        note("connect");
        return do_connect();
    }
    Json reconnect() override {
        note("reconnect");
        return do_connect();
    }
    Json _send_heartbeat() override {
        note("_send_heartbeat");
        return heartbeat();
    }
    void _apply_diagnostics(const Json& d) override { note("_apply_diagnostics", d); }
    bool _apply_agent_policy(const Json& p, const Json& r) override {
        // Both parameters share one entry in `arguments`, as the array [p, r].
        note("_apply_agent_policy", Json::array({p, r}));
        return false;
    }
    bool _apply_posture_requirements(const Json& d) override {
        note("_apply_posture_requirements", d);
        return false;
    }
    void _apply_flow_collection(const Json& d) override { note("_apply_flow_collection", d); }
    void refresh_liveness() override { note("refresh_liveness"); }
    Json _reconcile_kill_switch() override { return note("_reconcile_kill_switch", Json()); }
    Json _settle_addresses() override { return note("_settle_addresses", {}); }
    Json _report_flows() override {
        note("_report_flows");
        return nullptr;
    }
    std::optional<std::string> _captive_reason() override {
        note("_captive_reason");
        return captive;
    }

    // Canned answers of the settle calls, with nothing to do or report by default; a test
    // overwrites one to steer the loop.
    Json anchors = Json{{"changed", false}, {"reason", nullptr}};
    Json tunnels = Json{{"looked", true}, {"removed", Json::array()}, {"held", Json::array()},
                        {"reason", nullptr}};
    Json kill_switch = Json{{"cleared", false}, {"reason", nullptr}};
    Json update_state = Json{{"decision", "none"}, {"version", nullptr}};
    Json managed = Json{{"state", "none"}, {"acted", false}};
    bool real_tick = false;
    std::string policy_path;
    std::map<std::string, Json> arguments;  // last argument seen per call

private:
    // Serves values that are not Json, such as the string from load_state(), and leaves
    // `arguments` alone. For a Json value the overload below wins, since a non-template is
    // preferred on a tie.
    template <class T>
    T note(const std::string& name, T value) {
        note(name);
        return value;
    }
    Json note(const std::string& name, const Json& argument) {
        note(name);
        // Taken only after note(name) has returned: that call locks the same non-recursive mutex,
        // so holding it earlier would deadlock. It also means that a throwing hook leaves the
        // earlier argument in place.
        std::lock_guard<std::mutex> lock(mutex_);
        arguments[name] = argument;
        return argument;
    }
    void note(const std::string& name) {
        {
            // The block ends the lock before the hook runs, so a hook may itself call count() or
            // another recorded operation.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(name);
        }
        // The name is already stored, so a call that fails by injection still counts. An empty
        // function is skipped, as calling it would throw bad_function_call.
        if (auto it = on.find(name); it != on.end() && it->second) it->second();
    }

    // Mutable so that the const readers calls() and count() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

}  // namespace quillmarsh::testing
