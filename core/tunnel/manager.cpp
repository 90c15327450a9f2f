/*
 * Brings one WireGuard interface into line with a grant and records the result. reconcile asks
 * reconcile_action::decide for an action, then tears down, keeps, or renders a configuration and
 * hands it to _apply, which updates in place or rebuilds. Presence is read back through _confirm,
 * and observe_liveness stores a handshake reading for liveness to grade later. state_mutex_ guards
 * the record for brief copies and writes and is not held across backend calls; state() and the
 * observation helpers lock it themselves, so they must not be called with it held.
 */
#include "tunnel/manager.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "platform/platform_dispatch.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::tunnel {
namespace {

using reconcile_action::Action;
namespace lr = log_router;

const lr::Logger& manager_logger() {
    static const lr::Logger instance = lr::get_logger("tunnel", "manager");
    return instance;
}

// Null, a non-string and an empty string all give the fallback, so a sentence is never left with a
// gap where the name belongs.
std::string site_name(const Json& name, const char* fallback) {
    return name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>()
                                                                : std::string(fallback);
}

Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item);
    return out;
}

}  // namespace

std::string _no_apps_reason(const Json& name) {
    return fmt::format(
        "You're connected to {}, but you haven't been given access to anything there yet.",
        site_name(name, "your work network"));
}

std::string _unresolved_reason(const Json& name) {
    return fmt::format(
        "Quillmarsh couldn't look up where {}'s applications live, so it hasn't connected to "
        "it yet. It will keep trying.",
        site_name(name, "that location"));
}

std::string _teardown_failure_reason(const Json& name) {
    return fmt::format(
        "Quillmarsh couldn't disconnect from {}. Your device may still be on that network.",
        site_name(name, "that location"));
}

std::string _site_failure_reason(const Json& name) {
    return fmt::format("Quillmarsh couldn't connect to {}. It will keep trying.",
                       site_name(name, "that location"));
}

// backend_resolved_ is computed from backend_ after the move, which works because backend_ is
// declared first in the class. A backend passed in counts as resolved and is not replaced by the
// platform's.
TunnelManager::TunnelManager(std::shared_ptr<Backend> backend, std::string interface,
                             ManagerOptions options)
    : backend_(std::move(backend)),
      backend_resolved_(backend_ != nullptr),
      interface_(std::move(interface)),
      options_(std::move(options)) {
    // Each hook left empty gets a working default, so the other methods call them without a check.
    if (!options_.clock)
        options_.clock = [] {
            return std::chrono::duration<double>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        };
    // The steady clock keeps the handshake wait correct when the system time is changed during it.
    if (!options_.monotonic)
        options_.monotonic = [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
    if (!options_.sleep)
        options_.sleep = [](double seconds) {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        };
    if (!options_.may_mutate) options_.may_mutate = [] { return dryrun::may_mutate_host(); };
}

// The separate flag lets a null answer be remembered too: a platform without a backend is asked
// once, not on every call. The lock keeps two threads from resolving it together.
std::shared_ptr<TunnelManager::Backend> TunnelManager::backend() {
    std::lock_guard lock(backend_mutex_);
    if (!backend_resolved_) {
        backend_ = platform_dispatch::tunnel_backend();
        backend_resolved_ = true;
    }
    return backend_;
}

bool TunnelManager::may_mutate() const {
    return options_.may_mutate();
}
double TunnelManager::clock_now() const {
    return options_.clock();
}

TunnelState TunnelManager::state() const {
    std::lock_guard lock(state_mutex_);
    return state_;
}

bool TunnelManager::is_up() const {
    std::lock_guard lock(state_mutex_);
    return state_.is_up;
}

// Changes the record alone, not the host. The grant is null, both fingerprints are empty and
// verification is unknown, because nothing is known about how the interface was configured.
void TunnelManager::adopt_present_interface() {
    std::lock_guard lock(state_mutex_);
    state_.mark_up(interface_, nullptr, {}, {}, options_.clock(), std::nullopt);
    state_.mark_still_up();
}

Json TunnelManager::reconcile(const Json& grant, const std::string& private_key, bool full_tunnel,
                              const Json& resolvers, const Json& resolved_hosts,
                              std::optional<double> now) {
    // One instant serves both the decision and the recorded applied_at, even when the steps
    // between them are slow.
    const double when = now ? *now : options_.clock();
    const bool dry = !may_mutate();
    auto decision =
        reconcile_action::decide(state(), grant, full_tunnel, resolvers, when, resolved_hosts);

    // "removed" is false both when no interface was recorded and when the interface was still
    // there after the teardown.
    if (decision.action == Action::DROP) {
        const auto removed = down();
        return {{"action", "drop"},
                {"reason", decision.reason ? Json(*decision.reason) : Json(nullptr)},
                {"interface", nullptr},
                {"unresolved", Json::array()},
                {"verified", nullptr},
                {"liveness", nullptr},
                {"removed", removed.has_value()},
                {"dry_run", dry}};
    }

    if (decision.action == Action::KEEP) {
        // Dereferenced below without a check, which relies on KEEP being decided only while an
        // interface is recorded.
        const auto applied = state().interface;
        const auto present = _confirm(applied);
        // An unknown presence is treated like a present one: a failed read or a dry run must not
        // cause a rebuild that drops live connections. Only a definite "absent" goes on to the
        // rebuild.
        if (!present.has_value() || *present) {
            {
                std::lock_guard lock(state_mutex_);
                state_.verified = present;
            }
            // Zero settle means a single look, so a pass that changes nothing does not wait for a
            // handshake.
            observe_liveness(0.0);
            return {{"action", "keep"},
                    {"reason", nullptr},
                    {"interface", *applied},
                    {"unresolved", Json::array()},
                    {"verified", value_or_null(present)},
                    {"liveness", liveness()},
                    {"dry_run", dry}};
        }
        manager_logger()->warn("interface {} is no longer present; rebuilding it", *applied);
        {
            // Recorded as down before the rebuild, so that if rendering or bring-up throws, the
            // state does not go on claiming a vanished interface.
            std::lock_guard lock(state_mutex_);
            state_.mark_down();
        }
        // RESTART makes _apply skip the in-place path, which would need an existing interface. The
        // reason set here reaches the caller in the result.
        decision = {Action::RESTART, std::string(REBUILT_REASON)};
    }

    // Rendering comes before any host change in this path, so a grant that cannot be rendered
    // throws with the host untouched.
    const auto rendered =
        wg_config::render(grant, private_key, full_tunnel, resolvers, resolved_hosts, interface_);
    // The action returned may differ from the one decided: an UPDATE whose sync is refused comes
    // back as RESTART.
    const auto [happened, verified] = _apply(rendered, decision.action == Action::UPDATE);
    {
        // Reached only when _apply did not throw, so a grant that failed to apply is not recorded
        // as applied. A dry run gets here too, with verified unset.
        std::lock_guard lock(state_mutex_);
        state_.mark_up(
            rendered.interface, grant, fingerprint(grant, full_tunnel, resolvers, resolved_hosts),
            interface_fingerprint(grant, full_tunnel, resolvers, resolved_hosts), when, verified);
    }
    // A tunnel just brought up may not have shaken hands yet, so this look is allowed to wait.
    observe_liveness(options_.settle_seconds);

    // An update that had to rebuild says so, with the reason, so the dropped
    // connections are never hidden.
    const Json reason =
        happened == Action::RESTART && decision.reason ? Json(*decision.reason) : Json(nullptr);
    return {{"action", reconcile_action::action_name(happened)},
            {"reason", reason},
            {"interface", rendered.interface},
            {"unresolved", string_list(rendered.unresolved)},
            {"verified", value_or_null(verified)},
            {"liveness", liveness()},
            {"dry_run", dry}};
}

// Returns what was actually done together with the read-back. Errors from the backend's up are not
// caught here and reach the caller of reconcile.
std::pair<Action, std::optional<bool>> TunnelManager::_apply(const wg_config::Rendered& rendered,
                                                             bool in_place) {
    // Returns before the backend is resolved, so a dry run also works on a platform that has none.
    if (!may_mutate()) {
        manager_logger()->info("dry-run: would {} {} with {} route(s)",
                               in_place ? "update" : "bring up", rendered.interface,
                               rendered.allowed_ips.size());
        return {in_place ? Action::UPDATE : Action::RESTART, std::nullopt};
    }
    auto be = backend();
    if (!be) throw TunnelError("no tunnel backend for this platform", NO_BACKEND_REASON);
    // A successful sync leaves the interface standing; a false result falls through to the full
    // bring-up below.
    if (in_place && _sync(rendered)) return {Action::UPDATE, _confirmed(rendered.interface)};
    be->up(rendered.interface, rendered.config);
    return {Action::RESTART, _confirmed(rendered.interface)};
}

// Present and unknown are both passed on. A definite "absent" is a failure: whatever the bring-up
// left behind is torn down before throwing.
std::optional<bool> TunnelManager::_confirmed(const std::string& interface) {
    const auto present = _confirm(interface);
    if (present.has_value() && !*present) {
        _teardown(interface);
        throw TunnelError(fmt::format("backend reported success but {} is not present", interface),
                          NOT_PRESENT_REASON);
    }
    return present;
}

// Three answers: true, false, or nullopt when there is no interface name, no permission to touch
// the host, no backend, or the read threw. Callers depend on nullopt staying distinct from false,
// since false triggers a rebuild or an error.
std::optional<bool> TunnelManager::_confirm(const std::optional<std::string>& interface) {
    if (!interface || !may_mutate()) return std::nullopt;
    try {
        auto be = backend();
        if (!be) return std::nullopt;
        return be->is_up(*interface);
    } catch (const std::exception& e) {
        lr::log_exception(manager_logger(), lr::Level::Warning,
                          fmt::format("could not read {} back", *interface), e);
        return std::nullopt;
    }
}

// False means "rebuild instead". Only TunnelError is turned into that answer; other exceptions
// pass through to the caller of reconcile.
bool TunnelManager::_sync(const wg_config::Rendered& rendered) {
    auto be = backend();
    if (!be) return false;
    try {
        // Only an explicit yes counts: a refused in-place update taken for
        // success would leave the previous grant's access on the wire.
        return be->sync(rendered.interface, rendered.config) == true;
    } catch (const TunnelError& e) {
        manager_logger()->info("in-place update refused for {}, rebuilding it: {}",
                               rendered.interface, e.what());
        return false;
    }
}

// Swallows its own failures so that the error _confirmed is about to throw is the one the caller
// sees. It leaves the recorded state alone.
void TunnelManager::_teardown(const std::string& interface) {
    try {
        if (auto be = backend()) be->down(interface);
    } catch (const std::exception& e) {
        lr::log_exception(manager_logger(), lr::Level::Warning,
                          fmt::format("could not tear down {} after a failed bring-up", interface),
                          e);
    }
}

std::optional<std::string> TunnelManager::down() {
    const auto applied = state().interface;
    if (!applied) return std::nullopt;
    // The record is cleared as if the teardown had happened, so later dry-run decisions follow on
    // from it.
    if (!may_mutate()) {
        manager_logger()->info("dry-run: would tear down {}", *applied);
        std::lock_guard lock(state_mutex_);
        state_.mark_down();
        return applied;
    }
    // A throwing teardown is logged and not passed on, so the read-back below still runs; the
    // interface may be gone despite the error.
    try {
        if (auto be = backend()) be->down(*applied);
    } catch (const std::exception& e) {
        lr::log_exception(manager_logger(), lr::Level::Warning,
                          fmt::format("tunnel teardown failed for {}", *applied), e);
    }
    // Read before taking the lock, because the backend call can be slow and status readers wait on
    // that mutex.
    const auto present = _confirm(applied);
    std::lock_guard lock(state_mutex_);
    if (present.has_value() && *present) {
        manager_logger()->error(
            "{} is still present after being taken down; keeping it in the applied state",
            *applied);
        state_.mark_still_up();
        return std::nullopt;
    }
    state_.mark_down();
    return applied;
}

// Grades a copy outside the lock. The grade depends on the time given, so one stored observation
// can turn from carrying to stale without a new look.
Json TunnelManager::liveness(std::optional<double> now) const {
    Json observation;
    {
        std::lock_guard lock(state_mutex_);
        observation = state_.liveness;
    }
    return liveness::grade(observation, now ? *now : options_.clock());
}

Json TunnelManager::observe_liveness(double settle, std::optional<double> now) {
    const auto applied = state().interface;
    // Takes the state lock itself and returns what it stored, so each exit below can record and
    // answer in one step.
    auto store = [this](Json observation) {
        std::lock_guard lock(state_mutex_);
        state_.mark_liveness(observation);
        return observation;
    };
    // Storing null replaces the earlier observation, so an old handshake is not graded as though
    // it had just been looked up.
    if (!applied || !may_mutate()) return store(nullptr);
    auto be = backend();
    if (!be) return store(nullptr);
    // A device that vanished (its userspace process killed, deleted by hand)
    // carries nothing: counted as up, the kill switch would leave its routes
    // unprotected until the next grant refresh.
    try {
        // Only an explicit false matches; true and an unknown answer both go on to the peer
        // reading.
        if (be->is_up(*applied) == std::optional<bool>(false)) {
            manager_logger()->warn("interface {} is gone; counting its site as down", *applied);
            std::lock_guard lock(state_mutex_);
            state_.mark_down();
            state_.mark_liveness(nullptr);
            return nullptr;
        }
    } catch (const std::exception& e) {
        // Failing to learn whether the interface exists does not mark it down; the peer state is
        // still tried.
        lr::log_exception(manager_logger(), lr::Level::Warning,
                          fmt::format("could not tell whether {} is present", *applied), e);
    }

    // A negative settle is clamped to zero, which puts the deadline at the present moment and
    // gives one read.
    const double deadline = options_.monotonic() + std::max(0.0, settle);
    Json observation;
    for (;;) {
        try {
            const Json detail = be->state(*applied);
            // A backend without the probe answers null: nobody looked.
            observation = detail.is_null()
                              ? Json(nullptr)
                              : liveness::observe(detail, now ? *now : options_.clock());
        } catch (const std::exception& e) {
            lr::log_exception(manager_logger(), lr::Level::Warning,
                              fmt::format("could not read {}'s peer state", *applied), e);
            // A failed read does not end the wait; the loop tries again until the deadline.
            observation = nullptr;
        }
        const bool shook = observation.is_object() && observation.contains("handshake_at") &&
                           !observation["handshake_at"].is_null();
        // Tested after the read, so at least one read takes place even with no settle time. With 5
        // seconds of settle, a 0.5 second poll and instant reads, a silent peer is read at 0, 0.5
        // and so on up to 5.0, 11 times in all.
        if (shook || options_.monotonic() >= deadline) break;
        options_.sleep(options_.poll_seconds);
    }
    // Without a handshake the last reading is stored as it is: an object with a null
    // "handshake_at" grades as never, while null means the look failed.
    return store(observation);
}

}  // namespace quillmarsh::tunnel
