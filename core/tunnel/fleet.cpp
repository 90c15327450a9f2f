/*
 * Turns one grant into a set of per-site tunnels and answers questions about them. reconcile plans
 * the sites, takes down managers the plan no longer names, brings the planned ones up on a bounded
 * pool of workers and folds their results into one summary. _reconcile_site settles one site, and
 * _down_site takes a manager out of the shared map and puts it back if its tunnel stays up.
 * settle_leftovers files interfaces found on the host in the same map under prefixed keys, so
 * status and teardown go through the same code for them.
 */
#include "tunnel/fleet.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tunnel/site_plan.h"
#include "utils/log_router.h"

namespace quillmarsh::tunnel {
namespace {

namespace lr = log_router;

// Built on the first call; the language makes that initialisation thread-safe, which matters
// because several site workers may log at once.
const lr::Logger& fleet_logger() {
    static const lr::Logger instance = lr::get_logger("tunnel", "manager");
    return instance;
}

// Searching backwards from position 0 can only match at the very start, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The identity half of a site result, taken from the plan entry alone so that it can also be
// rebuilt after a failure. Absent fields become null, and an entry without apps counts 0.
// set_outcome adds the other half.
Json result_from(const Json& entry) {
    return {{"site_id", entry.value("site_id", Json())},
            {"name", entry.value("name", Json())},
            {"region", entry.value("region", Json())},
            {"interface", entry.value("interface", Json())},
            {"is_primary", entry.value("is_primary", false)},
            {"app_count", entry.value("apps", Json::array()).size()}};
}

// Writes the three outcome keys together, so a result never keeps the reason or unresolved hosts
// of an earlier state.
void set_outcome(Json& result, const char* state, Json reason, Json unresolved = Json::array()) {
    result["state"] = state;
    result["reason"] = std::move(reason);
    result["unresolved"] = std::move(unresolved);
}

}  // namespace

Json _FleetState::to_json() const {
    return {{"is_up", is_up},
            {"interface", interface ? Json(*interface) : Json(nullptr)},
            {"verified", value_or_null(verified)},
            {"liveness", liveness}};
}

MultiTunnelManager::MultiTunnelManager() : MultiTunnelManager(nullptr) {}

MultiTunnelManager::MultiTunnelManager(std::shared_ptr<platform_dispatch::TunnelBackend> backend,
                                       ManagerFactory factory, ManagerOptions options)
    : backend_(std::move(backend)), factory_(std::move(factory)), options_(std::move(options)) {
    // The default factory reads backend_ and options_ through `this` when it is called. That
    // relies on the class being neither copied nor moved, since a copied factory would still point
    // at the first object.
    if (!factory_)
        factory_ = [this](const std::string& interface) {
            return std::make_shared<TunnelManager>(backend_, interface, options_);
        };
}

// Epoch seconds as a double, unless the options supply a clock.
double MultiTunnelManager::now() const {
    if (options_.clock) return options_.clock();
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Copies the map under the lock. The shared pointers keep each manager alive for the caller even
// if _down_site erases it meanwhile, so a snapshot may hold managers that are no longer in the
// map.
std::map<std::string, std::shared_ptr<TunnelManager>> MultiTunnelManager::managers() const {
    std::lock_guard lock(_managers_lock);
    return _managers;
}

Json MultiTunnelManager::reconcile(const Json& grant, const std::string& private_key,
                                   bool full_tunnel, const Json& resolvers,
                                   const Json& resolved_hosts, double now) {
    // Without a connectable grant nothing may stay up, so teardown comes before the answer is
    // built. The reason is null when the grant is not even an object.
    if (!grant.is_object() || grant.value("connectable", false) != true) {
        down_all();
        const Json reason = grant.is_object() ? grant.value("blocked_reason", Json()) : Json();
        return {{"sites", Json::array()},
                {"connected", 0},
                {"orphaned", Json::array()},
                {"any_failed", false},
                {"reason", reason}};
    }

    const Json planned = site_plan::plan(grant);
    const Json& entries = planned["sites"];
    std::set<std::string> wanted;
    for (const auto& entry : entries) wanted.insert(entry["site_id"].get<std::string>());
    // Sites that left the plan go down before any bring-up starts. The loop walks a snapshot, so
    // _down_site can erase from the live map without disturbing it.
    for (const auto& [key, manager] : managers())
        if (!wanted.count(key)) _down_site(key);

    const std::size_t count = entries.size();
    // One slot per planned site, sized up front. Each index is run by one thread only, so the
    // workers write their results without a lock.
    std::vector<Json> results(count);
    // Every site's bring-up ends by one deadline, so the reconcile as a whole
    // (and whoever waits on the lock it runs under) is bounded, not each site.
    const auto until = std::chrono::steady_clock::now() + RECONCILE_BUDGET;
    // Whatever a site throws stays with that site: anything escaping a worker
    // would end the service with every other tunnel still up.
    auto run = [&](std::size_t i) noexcept {
        const Json& entry = entries[i];
        const std::string site = entry["site_id"].get<std::string>();
        // All sites get the same `until` rather than a fresh budget: with 30 seconds in all, a
        // site picked up 20 seconds in has 10 left.
        platform_dispatch::SharedBringUpDeadline shared(until);
        try {
            try {
                results[i] = _reconcile_site(grant, entry, private_key, full_tunnel, resolvers,
                                             resolved_hosts, now);
                return;
            } catch (const std::exception& e) {
                lr::log_exception(fleet_logger(), lr::Level::Error,
                                  fmt::format("site {} escaped its own error handling", site), e);
            } catch (...) {
                fleet_logger()->error("site {} escaped its own error handling\nunknown exception",
                                      site);
            }
            // Reached only after a throw, because the normal path has returned. The outer try
            // covers this part too, as building the fallback can itself fail.
            Json result = result_from(entry);
            set_outcome(result, SITE_FAILED, _site_failure_reason(entry.value("name", Json())));
            results[i] = std::move(result);
        } catch (...) {
            // Not even a result could be built (no memory): an empty slot,
            // which the summary below reads as a failed site.
        }
    };
    // With no site or a single one there is nothing to run side by side, so the calling thread
    // does the work.
    if (count < 2) {
        for (std::size_t i = 0; i < count; ++i) run(i);
    } else {
        // Each worker takes the next site in plan order; results land in their
        // plan slot, so the order the UI shows never depends on who finished first.
        // When not every worker thread could be made, the calling thread
        // takes sites too, so every site is still reconciled.
        std::atomic<std::size_t> next{0};
        // The atomic increment hands each index to exactly one thread. With 10 sites and 8
        // workers, indexes 0 to 7 go out first, and 8 and 9 go to whichever workers are free next.
        // A thread stops once its index reaches count.
        auto drain = [&] {
            for (std::size_t i = next++; i < count; i = next++) run(i);
        };
        std::vector<std::thread> pool;
        const std::size_t workers = std::min(count, MAX_CONCURRENT_SITES);
        try {
            // Reserving first means that adding a thread never has to grow the vector. If the
            // reserve itself throws, the pool is empty and the calling thread drains every site.
            pool.reserve(workers);
            for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(drain);
        } catch (const std::exception& e) {
            lr::log_exception(fleet_logger(), lr::Level::Warning,
                              fmt::format("could start only {} site worker(s)", pool.size()), e);
        }
        // If 3 of 8 threads started, the calling thread becomes the fourth worker.
        if (pool.size() < workers) drain();
        // The joins must come before the results are read and before the locals the workers refer
        // to go away. Destroying a thread that is still joinable would end the process.
        for (auto& worker : pool) worker.join();
    }

    Json sites = Json::array();
    int connected = 0;
    bool any_failed = false;
    for (std::size_t i = 0; i < count; ++i) {
        Json& result = results[i];
        if (!result.is_object()) {
            result = result_from(entries[i]);
            set_outcome(result, SITE_FAILED,
                        _site_failure_reason(entries[i].value("name", Json())));
        }
        // Idle and unavailable sites count neither as connected nor as failed: one connected, one
        // idle and one failed site give connected 1 and any_failed true. The state is read before
        // the result is moved into the list.
        connected += result["state"] == SITE_CONNECTED ? 1 : 0;
        any_failed = any_failed || result["state"] == SITE_FAILED;
        sites.push_back(std::move(result));
    }
    return {{"sites", sites},
            {"connected", connected},
            {"orphaned", planned["orphaned"]},
            {"any_failed", any_failed},
            {"reason", nullptr}};
}

// Settles one site in a fixed order: blocked, then nothing to carry, then bring-up through its
// manager, whose answer or exception is translated into a site state. The manager works outside
// the map's lock, so a slow site does not hold up the others.
Json MultiTunnelManager::_reconcile_site(const Json& grant, const Json& entry,
                                         const std::string& private_key, bool full_tunnel,
                                         const Json& resolvers, const Json& resolved_hosts,
                                         double now) {
    Json result = result_from(entry);
    const std::string site_id = entry["site_id"].get<std::string>();
    const Json name = entry.value("name", Json());
    const bool has_apps = !entry.value("apps", Json::array()).empty();

    // A site that was up under an earlier grant is taken down here once it is blocked, and the
    // entry's own reason is passed on.
    if (entry.value("connectable", false) != true) {
        _down_site(site_id);
        set_outcome(result, SITE_UNAVAILABLE, entry.value("blocked_reason", Json()));
        return result;
    }
    // A primary site without apps goes on, because it may still have to carry the full tunnel or
    // the resolvers.
    if (!has_apps && entry.value("is_primary", false) != true) {
        // An interface without routes would look connected while carrying nothing.
        _down_site(site_id);
        set_outcome(result, SITE_IDLE, nullptr);
        return result;
    }

    std::shared_ptr<TunnelManager> manager;
    {
        // Lookup and creation share one lock, so two callers cannot each make a manager for the
        // same site. The mutex is not recursive: a factory must not call back into anything here
        // that takes it. If the factory throws, the map is unchanged and the exception reaches the
        // worker's handler.
        std::lock_guard lock(_managers_lock);
        auto it = _managers.find(site_id);
        if (it == _managers.end())
            it = _managers.emplace(site_id, factory_(entry["interface"].get<std::string>())).first;
        manager = it->second;
    }

    Json outcome;
    try {
        // Everything goes through the primary site only: the other sites keep
        // their own routes, so each app still reaches the appliance that
        // enforces its grant.
        const bool primary = entry.value("is_primary", false) == true;
        const bool site_full = full_tunnel && primary;
        // The organisation's resolvers go through the primary site alone: were
        // every site to route them, whichever rule went in first would win and
        // a rebuild could move name lookups to another appliance.
        outcome = manager->reconcile(site_plan::site_grant(grant, entry), private_key, site_full,
                                     primary ? resolvers : Json::array(), resolved_hosts, now);
    } catch (const wg_config::TunnelConfigError& e) {
        // Only a primary site gets here without apps. Having nothing to render is then reported as
        // its own state, not as a failure, and its manager leaves the map.
        if (!has_apps) {
            _down_site(site_id);
            set_outcome(result, SITE_NO_APPS, _no_apps_reason(name));
            return result;
        }
        fleet_logger()->warn("site {} could not be rendered: {}", site_id, e.what());
        // Calls the manager directly instead of _down_site, so it stays in the map: the next
        // reconcile reuses it, and a tunnel that would not go down is still counted as up. An
        // error here is only logged, so that the result reports the render failure.
        try {
            manager->down();
        } catch (const std::exception& down_error) {
            lr::log_exception(fleet_logger(), lr::Level::Warning,
                              fmt::format("teardown after render failure failed for {}", site_id),
                              down_error);
        }
        // Host names carried by the error go into the result and select the more specific reason;
        // an error without names, or with an empty list, gets the general one.
        Json unresolved = Json::array();
        if (e.unresolved())
            for (const auto& host : *e.unresolved()) unresolved.push_back(host);
        set_outcome(result, SITE_FAILED,
                    unresolved.empty() ? _site_failure_reason(name) : _unresolved_reason(name),
                    unresolved);
        return result;
    } catch (const std::exception& e) {
        // The same cleanup for the other standard exceptions, with no host names to report.
        // Anything not derived from std::exception passes through to the worker's handler.
        fleet_logger()->warn("site {} failed to come up: {}", site_id, e.what());
        try {
            manager->down();
        } catch (const std::exception& down_error) {
            lr::log_exception(fleet_logger(), lr::Level::Warning,
                              fmt::format("teardown after failure also failed for {}", site_id),
                              down_error);
        }
        set_outcome(result, SITE_FAILED, _site_failure_reason(name));
        return result;
    }

    // A manager can answer "drop" instead of raising.
    if (outcome.value("action", "") == "drop") {
        // Both conditions are needed: nothing removed may simply mean that nothing was up, which
        // is an ordinary unavailable site.
        if (outcome.value("removed", false) != true && manager->is_up()) {
            // Failed rather than unavailable: the device may still be on that network.
            set_outcome(result, SITE_FAILED, _teardown_failure_reason(name));
            result["verified"] = true;
        } else {
            set_outcome(result, SITE_UNAVAILABLE, outcome.value("reason", Json()));
            result["verified"] = nullptr;
        }
        return result;
    }
    // Any action other than "drop" counts as connected. An `unresolved` that is not a list is
    // replaced by an empty one, so the field keeps its type.
    Json unresolved = outcome.value("unresolved", Json::array());
    set_outcome(result, SITE_CONNECTED, outcome.value("reason", Json()),
                unresolved.is_array() ? unresolved : Json::array());
    result["verified"] = outcome.value("verified", Json());
    result["liveness"] = outcome.value("liveness", Json());
    return result;
}

// Answers the interface taken down, or nothing when the key is held, unknown, already idle or
// could not be taken down.
std::optional<std::string> MultiTunnelManager::_down_site(const std::string& key) {
    if (starts_with(key, UNATTRIBUTED_SITE_PREFIX)) {
        fleet_logger()->debug(
            "{} is held rather than torn down: we could not attribute the interface", key);
        return std::nullopt;
    }
    std::shared_ptr<TunnelManager> manager;
    {
        // The entry is removed before the teardown, so the lock is free while the backend works
        // and only one of two concurrent callers gets this manager.
        std::lock_guard lock(_managers_lock);
        auto it = _managers.find(key);
        if (it == _managers.end()) return std::nullopt;
        manager = it->second;
        _managers.erase(it);
    }
    std::optional<std::string> taken;
    try {
        taken = manager->down();
    } catch (const std::exception& e) {
        lr::log_exception(fleet_logger(), lr::Level::Warning,
                          fmt::format("tunnel teardown failed for site {}", key), e);
        taken.reset();
    }
    // An empty answer alone is ambiguous, so is_up separates a failed teardown from an idle
    // tunnel. One that is still up goes back under its key, where status still sees it and a later
    // teardown can try again.
    if (!taken && manager->is_up()) {
        fleet_logger()->error("site {} is still up after being taken down", key);
        _hold(key, manager);
        return std::nullopt;
    }
    return taken;
}

// False means that the key was already taken and the given manager was not stored.
bool MultiTunnelManager::_hold(const std::string& key, std::shared_ptr<TunnelManager> manager) {
    std::lock_guard lock(_managers_lock);
    return _managers.emplace(key, std::move(manager)).second;
}

// Held, idle and failed sites add nothing to the answer, so an empty list does not show that
// everything is down; any_up tells that.
std::vector<std::string> MultiTunnelManager::down_all() {
    std::vector<std::string> keys;
    for (const auto& [key, manager] : managers()) keys.push_back(key);
    std::vector<std::string> taken;
    for (const auto& key : keys)
        if (auto interface = _down_site(key)) taken.push_back(*interface);
    return taken;
}

_FleetState MultiTunnelManager::state() const {
    _FleetState out;
    std::vector<Json> grades;
    bool all_verified = true;
    // One clock reading, so every site is graded against the same moment.
    const double at = now();
    for (const auto& [key, manager] : managers()) {  // sorted by key
        const TunnelState s = manager->state();
        if (!s.is_up) continue;
        // Must run before is_up is set on the next line, as that flag marks the first up site.
        if (!out.is_up) out.interface = s.interface;
        out.is_up = true;
        all_verified = all_verified && s.verified == true;
        grades.push_back(liveness::grade(s.liveness, at));
    }
    // Left unset rather than false otherwise: with two sites up and only one verified, the fleet
    // answers null.
    if (out.is_up && all_verified) out.verified = true;
    out.liveness = liveness::worst(grades);
    return out;
}

bool MultiTunnelManager::any_up() const {
    for (const auto& [key, manager] : managers())
        if (manager->is_up()) return true;
    return false;
}

Json MultiTunnelManager::liveness() const {
    return state().liveness;
}

// Unlike state, this lists managers whose tunnel is down as well.
Json MultiTunnelManager::site_states() const {
    Json out = Json::object();
    const double at = now();
    for (const auto& [key, manager] : managers()) {
        const TunnelState s = manager->state();
        out[key] = {{"up", s.is_up},
                    {"interface", s.interface ? Json(*s.interface) : Json(nullptr)},
                    {"verified", value_or_null(s.verified)},
                    {"liveness", liveness::grade(s.liveness, at)}};
    }
    return out;
}

Json MultiTunnelManager::refresh_liveness() {
    Json out = Json::object();
    for (const auto& [key, manager] : managers())
        if (manager->is_up()) out[key] = manager->observe_liveness(0.0);
    return out;
}

// Held leftovers appear under their prefixed keys, so a member is not necessarily a broker site
// id.
std::set<std::string> MultiTunnelManager::active_sites() const {
    std::set<std::string> out;
    for (const auto& [key, manager] : managers())
        if (manager->is_up()) out.insert(key);
    return out;
}

// Handles each record on its own: malformed ones are skipped, unmanaged interfaces are held
// untouched, and managed ones are taken down or, if that fails, held for another try.
Json MultiTunnelManager::settle_leftovers(const Json& records) {
    Json out = {
        {"removed", Json::array()}, {"held", Json::array()}, {"unattributed", Json::array()}};
    if (!records.is_array()) return out;
    for (const auto& record : records) {
        if (!record.is_object()) continue;
        const Json interface = record.value("interface", Json());
        if (!interface.is_string() || interface.get<std::string>().empty()) continue;
        const std::string name = interface.get<std::string>();
        // This manager is new and has brought nothing up itself, so it adopts the interface before
        // it is asked to take it down or whether it is up.
        auto manager = factory_(name);
        manager->adopt_present_interface();

        // A record without `managed` counts as unmanaged. The prefix makes _down_site refuse the
        // key later, and the name is listed under both "held" and "unattributed".
        if (record.value("managed", false) != true) {
            _hold(UNATTRIBUTED_SITE_PREFIX + name, manager);
            out["held"].push_back(name);
            out["unattributed"].push_back(name);
            fleet_logger()->warn(
                "{} is up and carries our naming, but no configuration of ours is beside it; "
                "leaving it alone",
                name);
            continue;
        }
        try {
            manager->down();
        } catch (const std::exception& e) {
            lr::log_exception(fleet_logger(), lr::Level::Warning,
                              fmt::format("could not take leftover {} down", name), e);
        }
        // Whether the interface is still up decides the outcome, not whether down() threw.
        if (manager->is_up()) {
            fleet_logger()->error(
                "{} was left up by an earlier run and is still there after being "
                "taken down",
                name);
            // For an interface named tun0 the key is "leftover:tun0", which _down_site does not
            // refuse, so down_all tries it again.
            _hold(STRANDED_SITE_PREFIX + name, manager);
            out["held"].push_back(name);
        } else {
            fleet_logger()->info("took down {}, left up by an earlier run", name);
            out["removed"].push_back(name);
        }
    }
    return out;
}

}  // namespace quillmarsh::tunnel
