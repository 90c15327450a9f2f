/*
 * Splits the service's arguments, attaches its logs and runs the agent from start-up to teardown.
 * The run drives one AgentController: it loads state, settles the firewall, tunnels and kill
 * switch left by an earlier run, opens IPC, then loops until the shared stop event is set. A
 * watcher thread turns that event into a stop flag and a controller shutdown, so calls in flight
 * can end early. An exception that escapes the loop is held during teardown and thrown again at
 * the end.
 */
#include "service_main.h"

#include <spdlog/common.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "utils/config.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/process_stop.h"

namespace fs = std::filesystem;

namespace quillmarsh::service {
namespace {

log_router::Logger service_main_logger() {
    return log_router::get_logger("misc", "service");
}

std::map<std::string, std::string> as_strings(const std::map<std::string, fs::path>& paths) {
    std::map<std::string, std::string> out;
    for (const auto& [name, path] : paths) out.emplace(name, path.string());
    return out;
}

// The operating system's own words for why a folder or file could not be opened.
std::string system_error_text(const std::exception& error) {
    // Both casts take the message of the error code alone; what() on a filesystem_error can also
    // carry the paths, and configure_logging already names the folder itself.
    if (auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error))
        return fs_error->code().message();
    if (auto* sys_error = dynamic_cast<const std::system_error*>(&error))
        return sys_error->code().message();
    return error.what();
}

// Runs one start-up step and turns a std::exception into an error line, so the next step still
// gets its turn. Something thrown that is not a std::exception passes through to the caller.
void settle_guarded(const char* failure_message, const std::function<void()>& step) {
    try {
        step();
    } catch (const std::exception&) {
        log_router::log_current_exception(service_main_logger(), log_router::Level::Error,
                                          failure_message);
    }
}

}  // namespace

std::function<std::unique_ptr<Endpoint>(AgentController&)>& default_ipc_opener() {
    // Built on first use, so code that assigns an opener during static initialisation finds it
    // ready whatever the order of the source files. It stays empty until assigned, and run() tests
    // for that before calling it.
    static std::function<std::unique_ptr<Endpoint>(AgentController&)> opener;
    return opener;
}

std::pair<std::vector<std::string>, std::vector<std::string>> parse_argv(
    const std::vector<std::string>& argv) {
    std::vector<std::string> accepted, unexpected;
    for (const auto& token : argv) {
        // Whole tokens are compared and duplicates are kept: --service, x, service gives accepted
        // {--service, service} and unexpected {x}.
        if (std::find(LEGACY_ARGV.begin(), LEGACY_ARGV.end(), token) != LEGACY_ARGV.end())
            accepted.push_back(token);
        else
            unexpected.push_back(token);
    }
    return {accepted, unexpected};
}

std::map<std::string, std::string> configure_logging() {
    const Json cfg = config::load();
    log_router::Level level = log_router::Level::Info;
    // A value that is not a string, or one parse_level cannot read, leaves the level at Info.
    if (cfg["log_level"].is_string()) {
        if (auto parsed = log_router::parse_level(cfg["log_level"].get<std::string>()))
            level = *parsed;
    }
    const fs::path service_dir = log_router::default_log_dir();
    try {
        return as_strings(log_router::configure(service_dir, level, true));
    } catch (const std::exception& error) {
        const fs::path user_dir = log_router::user_log_dir();
        std::cerr << "cannot write the service log directory " << service_dir.string() << " ("
                  << system_error_text(error) << "); logging to " << user_dir.string() << " instead"
                  << std::endl;
        // This second attempt stands outside the try, so its failure reaches the caller.
        return as_strings(log_router::configure(user_dir, level, true));
    }
}

int run(std::shared_ptr<AgentController> controller, std::shared_ptr<Event> stop,
        int heartbeat_interval, RunHooks hooks) {
    const Clock clock = hooks.clock ? hooks.clock : Clock(system_clock_now);
    // Copied here, so an opener assigned later does not affect this run; when both are empty the
    // service runs without an endpoint.
    auto open_ipc = hooks.open_ipc ? hooks.open_ipc : default_ipc_opener();
    auto log = service_main_logger();

    // The controller and its persisted org policy.
    if (!controller) controller = std::make_shared<AgentController>();
    // An exception in the steps from here up to the kill switch leaves run() before the endpoint,
    // the watcher and the teardown come into play.
    controller->load_state();
    controller->configure_agent_policy((config::state_dir() / "agent_policy.json").string());

    // Firewall wiring first, then leftover tunnels, then a stale kill
    // switch, so the old block is never gone while an unauthorised interface
    // is still up.
    {
        const Json anchors = controller->settle_pf_anchors();
        if (anchors.value("changed", false)) {
            log->info("wired this device's firewall configuration up to the agent");
        } else if (anchors.contains("reason") && anchors["reason"].is_string()) {
            log->warn("firewall wiring incomplete: {}", anchors["reason"].get<std::string>());
        }
    }
    {
        const Json tunnels = controller->settle_tunnel();
        const Json removed = tunnels.value("removed", Json::array());
        const Json held = tunnels.value("held", Json::array());
        if (!removed.empty())
            log->info("took down {} tunnel(s) left up by an earlier run", removed.size());
        // Held tunnels come before the question of whether a check took place: looked is read only
        // when nothing is held, and a missing looked counts as not checked.
        if (!held.empty()) {
            std::vector<std::string> names;
            for (const auto& name : held)
                names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
            std::string joined;
            for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
            log->error("this device is still on {} work network(s) from an earlier run: {}",
                       held.size(), joined);
        } else if (!tunnels.value("looked", false)) {
            const Json reason = tunnels.value("reason", Json());
            log->warn("could not check for tunnels left up by an earlier run: {}",
                      text::as_text(reason));
        }
    }
    {
        const Json cleared = controller->settle_kill_switch();
        if (cleared.value("cleared", false))
            log->info("cleared a kill switch left over from a previous run");
    }
    // Guarded: a failure in any of these may not keep the device unprotected.
    settle_guarded("could not settle the pending update state", [&] {
        const Json settled = controller->settle_update_state();
        const Json decision = settled.value("decision", Json());
        if (decision.is_string() && decision.get<std::string>() != "none") {
            const Json version = settled.value("version", Json());
            log->info("pending update {}: {}",
                      version.is_string() ? version.get<std::string>() : version.dump(),
                      decision.get<std::string>());
        }
    });
    settle_guarded("could not schedule update checks", [&] { controller->arm_update_schedule(); });
    // Before IPC opens, so a UI never sees a half-settled device.
    settle_guarded("could not settle the managed enrolment", [&] {
        // The loop makes this same call on each pass but logs only its failures; the resulting
        // state is logged just here.
        const Json managed = controller->settle_managed_enrollment();
        if (managed.value("acted", false)) {
            const Json state = managed.value("state", Json());
            log->info("managed enrolment: {}",
                      state.is_string() ? state.get<std::string>() : state.dump());
        }
    });

    std::unique_ptr<Endpoint> ipc;
    if (open_ipc) ipc = open_ipc(*controller);
    if (!stop) stop = std::make_shared<Event>();
    // A pass or a request waiting on a broker that does not answer would hold
    // the stop for the broker's whole timeout; the shutdown abandons those
    // calls as soon as the signal comes.
    process_stop::flag().store(false);
    // The thread holds its own references to the event and the controller. The flag is already
    // true when begin_shutdown() runs.
    std::thread stop_watch([stop, controller] {
        stop->wait();
        process_stop::flag().store(true);
        controller->begin_shutdown();
    });

    // Zero stamps make both jobs due on the first pass with an epoch clock: 1,700,000,000 - 0
    // exceeds any practical interval. With a hook clock that starts near 0, they wait a full
    // interval first.
    double last_posture = 0.0;
    double last_host_policy = 0.0;
    std::exception_ptr escaped;
    try {
        while (!stop->is_set()) {
            controller->tick();

            if (clock() - last_posture >
                controller->posture_seconds(constants::POSTURE_INTERVAL_SECONDS)) {
                try {
                    // Only AgentError is absorbed here; another exception goes to the outer catch
                    // and ends the loop.
                    controller->posture(true);
                } catch (const AgentError&) {
                    log_router::log_current_exception(log, log_router::Level::Debug,
                                                      "scheduled posture report failed");
                }
                // Stamped after a failure as well, so a failed report waits out a full interval
                // and is not retried on each heartbeat.
                last_posture = clock();
            }
            if (clock() - last_host_policy > constants::HOST_POLICY_INTERVAL_SECONDS) {
                try {
                    controller->host_policy();
                } catch (const AgentError&) {
                    log_router::log_current_exception(log, log_router::Level::Debug,
                                                      "scheduled host policy refresh failed");
                }
                last_host_policy = clock();
            }
            try {
                controller->settle_update_check();
            } catch (const std::exception&) {
                log_router::log_current_exception(log, log_router::Level::Error,
                                                  "the scheduled update check failed");
            }
            try {
                controller->settle_managed_enrollment();
            } catch (const std::exception&) {
                log_router::log_current_exception(log, log_router::Level::Error,
                                                  "the managed enrolment pass failed");
            }
            // Waiting on the event, not sleeping, lets a stop cut the interval short. The length
            // is asked for anew on each pass and counts from the end of the work.
            stop->wait_for(std::chrono::seconds(controller->heartbeat_seconds(heartbeat_interval)));
        }
    } catch (...) {
        escaped = std::current_exception();
    }

    // Teardown, whatever ended the loop.
    stop->set();
    // The event was set just above even when an exception ended the loop; without that, this join
    // would block on a watcher still waiting. Joining before the endpoint stops means the flag and
    // begin_shutdown() are done by then.
    stop_watch.join();
    if (ipc && !ipc->stop()) {
        // A handler still running holds this controller: it must outlive
        // the handler, and the shutdown keeps it off the host meanwhile.
        log->error("an IPC request outlived the stop; keeping its controller");
        static std::mutex kept_mutex;
        // The vector is allocated and never deleted, so static destruction at exit does not
        // release a controller that a handler may still be using.
        static auto* kept = new std::vector<std::shared_ptr<AgentController>>();
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept->push_back(controller);
    }
    controller->tunnels_down();
    try {
        controller->settle_kill_switch();
    } catch (const std::exception&) {
        log_router::log_current_exception(log, log_router::Level::Error,
                                          "could not clear the kill switch on shutdown");
    }
    // Flushed before the rethrow, which may end the process.
    log_router::flush_all();
    if (escaped) std::rethrow_exception(escaped);
    return EXIT_OK;
}

}  // namespace quillmarsh::service
