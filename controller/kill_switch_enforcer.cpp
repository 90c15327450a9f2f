/*
 * Works out whether this device's kill switch should be loaded, loads or removes it in the host
 * firewall, and holds connection details for the broker and the probe while it is armed.
 * reconcile() gathers inputs, fills gaps from memory, asks the planner, lets enforce() change the
 * host and publishes the plan that summary() shows; settle() clears the switch and the memory.
 * Locks are taken in the order way_back_mutex_, reconcile_mutex_, mutex_: the first covers the
 * held names, the second a whole pass or clearing, the third the record alone, so summary() and
 * armed() don't wait for firewall calls.
 */
#include "kill_switch_enforcer.h"

#include "config_store.h"
#include "controller_texts.h"
#include "platform/backends/host_firewall.h"
#include "platform/backends/pf_conf.h"
#include "policy/agent_policy.h"
#include "tunnel/site_plan.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/http1.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

namespace ks = quillmarsh::kill_switch;

log_router::Logger kill_switch_logger() {
    return log_router::get_logger("misc", "service");
}

constexpr const char* NOT_PRIVILEGED = "Not running the privileged part.";
constexpr const char* NO_BACKEND_CAPABILITY =
    "Quillmarsh can't block traffic when your firewall is unreachable on this operating system "
    "yet.";
constexpr const char* CAPABILITY_FAILED =
    "Quillmarsh couldn't work out whether it can block traffic on this device, so it isn't.";
constexpr const char* DISARM_FAILED = "Quillmarsh couldn't stop blocking traffic on this device.";
constexpr const char* KILL_SWITCH_PINNED =
    "Your workplace decides whether this device blocks traffic when your firewall can't be "
    "reached, so this can't be changed here.";
constexpr const char* ANCHORS_FAILED = "Quillmarsh couldn't set this device's firewall up.";
constexpr const char* STALE_NOT_CLEARED = "Quillmarsh couldn't clear an old block.";
constexpr const char* NO_FIREWALL_BACKEND = "No firewall backend here.";
constexpr const char* RECONCILE_FAILED =
    "Quillmarsh couldn't work out what to block on this device, so it isn't blocking.";

void log_trace(const char* message, const std::exception& error) {
    log_router::log_exception(kill_switch_logger(), log_router::Level::Error, message, error);
}

Json flag_or_null(const std::optional<bool>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// A missing or non-boolean value becomes an empty optional, which the JSON shows as null and not
// as false.
std::optional<bool> flag_of(const Json& plan, const char* key) {
    const Json value = plan.value(key, Json());
    return value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt;
}

KillSwitchPlan from_planner(const Json& answer) {
    KillSwitchPlan plan;
    plan.state = answer.value("state", std::string(ks::STATE_OFF));
    plan.engaged = answer.value("engaged", false) == true;
    plan.armed = flag_of(answer, "armed");
    plan.forced = flag_of(answer, "forced");
    plan.user_may_disable = flag_of(answer, "user_may_disable");
    const Json reason = answer.value("reason", Json());
    if (reason.is_string()) plan.reason = reason.get<std::string>();
    plan.desired = answer.value("desired", Json());
    return plan;
}

// Changes only state, engaged and reason. The other fields keep what the planner said, and
// hold_way_back() still reads desired afterwards.
void refuse(KillSwitchPlan& plan, const std::string& reason) {
    plan.state = constants::KILL_SWITCH_UNENFORCEABLE;
    plan.engaged = false;
    plan.reason = reason;
}

Enforcement not_enforced(const std::string& reason) {
    Enforcement out;
    out.dry_run = dryrun::is_dry_run();
    out.reason = reason;
    return out;
}

}  // namespace

Json to_json(const KillSwitchPlan& plan) {
    Json out = Json::object();
    out["state"] = plan.state;
    out["engaged"] = plan.engaged;
    out["armed"] = flag_or_null(plan.armed);
    out["forced"] = flag_or_null(plan.forced);
    out["user_may_disable"] = flag_or_null(plan.user_may_disable);
    out["reason"] = text_or_null(plan.reason);
    out["desired"] = plan.desired;
    out["enforcement"] = to_json(plan.enforcement);
    return out;
}

Json to_json(const KillSwitchSummary& summary) {
    Json out = Json::object();
    out["state"] = text_or_null(summary.state);
    out["engaged"] = summary.engaged;
    out["armed"] = flag_or_null(summary.armed);
    out["forced"] = flag_or_null(summary.forced);
    out["user_may_disable"] = flag_or_null(summary.user_may_disable);
    out["reason"] = text_or_null(summary.reason);
    out["verified"] = flag_or_null(summary.verified);
    return out;
}

KillSwitchEnforcer::KillSwitchEnforcer(Sources sources, const HostFirewallReadback& firewall,
                                       ConfigStore& config, agent_policy::AgentPolicy& policy)
    : sources_(std::move(sources)), firewall_(firewall), config_(config), policy_(policy) {}

// --- reconcile -------------------------------------------------------------

std::optional<std::string> KillSwitchEnforcer::platform_refusal() const {
    // An empty result means the platform can block; a sentence says why it can't and goes into the
    // planner's inputs. A check that throws counts as can't, so the planner isn't told of a
    // capability nobody could confirm.
    try {
        const auto backend = firewall_.backend();
        if (!backend) return std::string(NO_BACKEND_CAPABILITY);
        const auto [supported, reason] = backend->kill_switch_capability();
        if (supported) return std::nullopt;
        return reason;
    } catch (const std::exception& error) {
        log_trace("kill switch capability check failed", error);
        return std::string(CAPABILITY_FAILED);
    }
}

void KillSwitchEnforcer::remember_way_back(ks::Inputs& in) {
    // Non-empty routes and peers replace the remembered ones; empty ones are filled from memory,
    // each list on its own. Example: one pass gathers 2 routes and 1 peer, the next gathers
    // neither and still plans with those 2 routes and that peer. Without this, such a pass would
    // plan as if there had never been any. settle() empties the memory.
    std::lock_guard<std::mutex> lock(mutex_);
    if (in.routes.empty())
        in.routes = record_.last_protected;
    else
        record_.last_protected = in.routes;
    if (in.peers.empty())
        in.peers = record_.last_peers;
    else
        record_.last_peers = in.peers;
}

// Runs one full pass and returns the plan as published. enforce() takes the plan by reference and
// refuses it when the host can't be brought in line, so the result may differ from the planner's
// answer. A caller must not hold reconcile_mutex_, which isn't recursive.
KillSwitchPlan KillSwitchEnforcer::reconcile() {
    std::lock_guard<std::mutex> serial(reconcile_mutex_);
    KillSwitchPlan plan;
    bool planned = false;
    try {
        ks::Inputs in = sources_.gather();
        remember_way_back(in);
        in.platform_refusal = platform_refusal();
        in.tunnel_prefix = site_plan::INTERFACE_PREFIX;
        plan = from_planner(ks::plan(in));
        planned = true;
        // Asked under reconcile_mutex_, right before the host is touched. settle() takes the same
        // mutex, so a pass that got past this check finishes before settle() can clear the switch,
        // and one that starts after stopping is reported ends here without arming it.
        if (sources_.stopping && sources_.stopping()) {
            // The teardown clears the switch; nothing may arm it after that.
            refuse(plan, SERVICE_STOPPING_REASON);
            plan.enforcement = not_enforced(SERVICE_STOPPING_REASON);
        } else {
            plan.enforcement = enforce(plan);
        }
    } catch (const std::exception& error) {
        // Nothing raises out of a reconcile; a plan that could not be worked
        // out is shown as failing, never as off.
        log_trace("could not reconcile the kill switch", error);
        // A throw before planning finished leaves an empty plan; one from the enforcement keeps
        // the planner's armed, forced and desired for display.
        if (!planned) plan = KillSwitchPlan{};
        // An AgentError with a reason brings its own sentence for the user; other exceptions get
        // the general one, and their text goes to the log.
        const auto* agent = dynamic_cast<const AgentError*>(&error);
        const std::string reason =
            agent && !agent->reason().empty() ? agent->reason() : std::string(RECONCILE_FAILED);
        refuse(plan, reason);
        plan.enforcement = not_enforced(reason);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record_.plan = plan;
    }
    return plan;
}

KillSwitchPlan KillSwitchEnforcer::reconcile_holding_way_back() {
    // One lock over both steps keeps two callers from interleaving and leaving the names of an
    // older plan held. armed() is asked instead of plan.engaged, because a failed change sets
    // engaged to false while the rules loaded earlier still count as armed.
    std::lock_guard<std::mutex> lock(way_back_mutex_);
    KillSwitchPlan plan = reconcile();
    hold_way_back(plan, armed());
    return plan;
}

std::vector<std::string> KillSwitchEnforcer::names_to_hold() const {
    std::vector<std::string> names;
    if (const auto broker_host = config_.broker_host()) names.push_back(*broker_host);
    // The probe's name is looked up while lookups still work, so that its
    // addresses are known once the switch blocks them.
    if (ks::arming(policy_.mode("kill_switch"), truthy(config_.value("kill_switch"))).armed) {
        const auto probe = config_.url("captive_probe_url");
        if (probe && !ks::canonical_address(probe->host)) names.push_back(probe->host);
    }
    return names;
}

// The resolvers may be unreachable while the switch blocks, or answer
// addresses its rules do not name; the probe's sockets are readied for the
// probe's own opening.
void KillSwitchEnforcer::hold_way_back(const KillSwitchPlan& plan, bool armed) {
    const Json& desired = plan.desired;
    std::vector<std::pair<std::string, http1::HeldHost>> hold;
    // When the switch isn't armed or the service is stopping, hold stays empty and the loops below
    // only reset the names of the earlier pass.
    if (armed && desired.is_object() && !(sources_.stopping && sources_.stopping())) {
        const auto broker = config_.url("broker_url");
        if (broker && desired.contains("hosts") && desired["hosts"].is_array())
            hold.emplace_back(
                broker->host,
                http1::HeldHost{desired["hosts"].get<std::vector<std::string>>(), {}});
        const auto probe = config_.url("captive_probe_url");
        const auto backend = firewall_.backend();
        if (probe && backend && desired.contains("probe_port") &&
            !desired["probe_port"].is_null()) {
            std::vector<std::string> addresses = sources_.known_addresses(probe->host);
            if (addresses.empty() && ks::canonical_address(probe->host))
                addresses.push_back(probe->host);
            // The lambda copies the shared pointer, so the backend stays alive for as long as the
            // hold can call it.
            hold.emplace_back(probe->host, http1::HeldHost{std::move(addresses), [backend](int fd) {
                                                               backend->prepare_recovery_socket(fd);
                                                           }});
        }
    }
    std::vector<std::string> names;
    for (const auto& [name, held] : hold) names.push_back(name);
    // The earlier pass's names are reset before the new ones are set. Example: a and b were held,
    // b and c are wanted: a and b are emptied, then b and c are filled. In the other order b would
    // end up empty.
    for (const auto& name : std::exchange(held_names_, names)) http1::hold_host(name, {});
    for (auto& [name, held] : hold) http1::hold_host(name, std::move(held));
}

// Brings the host in line with plan.engaged; the caller holds reconcile_mutex_. The record is
// copied first and written only after a successful change, so after a failure the next pass
// compares against the old record and tries again.
Enforcement KillSwitchEnforcer::enforce(KillSwitchPlan& plan) {
    const bool wanted = plan.engaged;
    const Json desired = wanted ? plan.desired : Json();
    bool armed = false;
    Json mark, loaded;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed = record_.armed;
        mark = record_.mark;
        loaded = record_.loaded;
    }
    // An armed switch whose rules differ from what is wanted now (another
    // site went down, a peer moved, full tunnel was switched on) is reloaded:
    // the old block list would leak the newly unprotected routes or lock the
    // device out of a new appliance.
    Enforcement result;
    // Example: armed with 2 hosts and wanted with 3 gives true, since desired differs from loaded;
    // neither wanted nor armed gives false. The false case still goes through verify(), so drift
    // leads to a fresh disarm as well as to a fresh arm.
    result.changed = wanted != armed || (wanted && desired != loaded);
    result.dry_run = dryrun::is_dry_run();

    if (!result.changed) {
        const std::optional<bool> verified = firewall_.verify(mark, true);
        if (!verified || *verified) {
            result.applied = true;
            result.verified = verified;
            result.reason = verified ? ALREADY_VERIFIED : ALREADY_UNCHECKED;
            return result;
        }
        kill_switch_logger()->warn(
            "the kill switch is no longer loaded as we left it; reapplying it");
        result.changed = true;
    }
    // Failures go through here so that the result and the plan carry the same reason. result is
    // captured by reference, so refusals set before the call are in the returned copy.
    const auto fail = [&](const std::string& reason) {
        result.reason = reason;
        refuse(plan, reason);
        return result;
    };
    if (result.dry_run) return fail(GUARD_FORBIDS);
    const auto backend = firewall_.backend();
    if (!backend) return fail(NO_BACKEND_ENFORCE);
    try {
        if (wanted) {
            backend->arm_kill_switch(desired);
        } else if (!backend->disarm_kill_switch()) {
            kill_switch_logger()->warn("the kill switch was not disarmed");
            return fail(DISARM_FAILED);
        }
    } catch (const PolicyRefused& error) {
        result.refusals = error.refusals();
        kill_switch_logger()->warn("kill switch refused: {}", error.what());
        return fail(error.reason());
    } catch (const AgentError& error) {
        kill_switch_logger()->warn("could not change the kill switch: {}", error.what());
        return fail(error.reason());
    }
    // Read back only after the change: a mark taken earlier would describe the old rules, and the
    // next pass would compare the host with those. A null verified means the host couldn't be
    // read; the change still counts as applied.
    auto [new_mark, verified] = firewall_.record(backend, true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record_.armed = wanted;
        record_.loaded = desired;
        record_.mark = new_mark;
    }
    result.verified = verified;
    result.applied = true;
    kill_switch_logger()->info("kill switch {}", wanted ? "armed" : "disarmed");
    return result;
}

bool KillSwitchEnforcer::armed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.armed;
}

KillSwitchSummary KillSwitchEnforcer::summary() const {
    std::lock_guard<std::mutex> lock(mutex_);
    KillSwitchSummary out;
    // Before the first pass there is no plan, and the summary's state stays null instead of
    // claiming that the switch is off.
    if (!record_.plan) return out;
    const KillSwitchPlan& plan = *record_.plan;
    out.state = plan.state;
    out.engaged = plan.engaged;
    out.armed = plan.armed;
    out.forced = plan.forced;
    out.user_may_disable = plan.user_may_disable;
    out.reason = plan.reason;
    out.verified = plan.enforcement.verified;
    return out;
}

// --- what the UI asks ------------------------------------------------------

Json KillSwitchEnforcer::set_choice(bool enabled) {
    const std::string mode = policy_.mode("kill_switch");
    if (mode != agent_policy::MODE_USER_CHOICE) {
        // A pinned choice isn't saved. The answer gives what the policy makes of the switch, not
        // what was asked for, and state is null until a pass has run.
        const bool in_force = ks::arming(mode, truthy(config_.value("kill_switch"))).armed;
        kill_switch_logger()->info("refused kill switch: org policy pins it to {}", mode);
        Json state;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (record_.plan) state = record_.plan->state;
        }
        return Json{{"kill_switch", in_force},
                    {"refused", true},
                    {"reason", KILL_SWITCH_PINNED},
                    {"state", state}};
    }
    // Saved before the pass, so the config already holds the choice when the inputs are gathered.
    // The reply repeats that choice, while state and reason tell what came of it: kill_switch =
    // true can come back with an unenforceable state.
    config_.save(Json{{"kill_switch", enabled}});
    const KillSwitchPlan plan = reconcile();
    return Json{{"kill_switch", enabled},
                {"refused", false},
                {"reason", text_or_null(plan.reason)},
                {"state", plan.state}};
}

// --- start-up --------------------------------------------------------------

Json KillSwitchEnforcer::settle_anchors() {
    // A failed wiring becomes a reason in the answer and isn't thrown. changed is true only when
    // ensure() returns an object that says so.
    Json out{{"changed", false}, {"reason", nullptr}};
    if (dryrun::is_dry_run()) {
        out["reason"] = NOT_PRIVILEGED;
        return out;
    }
    try {
        const auto bootstrap = firewall_.bootstrap();
        if (!bootstrap) return out;  // nothing to wire on this platform
        const Json answer = bootstrap->ensure();
        out["changed"] = answer.is_object() && answer.value("changed", false) == true;
    } catch (const AgentError& error) {
        kill_switch_logger()->warn("could not wire the firewall anchors: {}", error.what());
        out["reason"] = error.reason();
    } catch (const std::exception& error) {
        log_trace("could not wire the firewall anchors", error);
        out["reason"] = ANCHORS_FAILED;
    }
    return out;
}

// Removes a switch left in the firewall and forgets what was known about it. The record is reset
// before the dry-run check and the backend call, so whatever they lead to, the next reconcile
// starts without old routes, peers or mark.
Json KillSwitchEnforcer::settle() {
    // A reconcile in flight would otherwise re-arm the switch right after it
    // was cleared here.
    std::lock_guard<std::mutex> serial(reconcile_mutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record_.armed = false;
        record_.loaded = nullptr;
        record_.mark = nullptr;
        record_.last_protected.clear();
        record_.last_peers = Json::array();
    }
    Json out{{"cleared", false}, {"reason", nullptr}};
    if (dryrun::is_dry_run()) {
        out["reason"] = NOT_PRIVILEGED;
        return out;
    }
    try {
        const auto backend = firewall_.backend();
        if (!backend) {
            out["reason"] = NO_FIREWALL_BACKEND;
            return out;
        }
        // Whether there was a table to clear; false only when the host said
        // so, so an unreadable host still gets the removal and its report.
        const Json before = firewall_.read(backend, true);
        // Example: a reading with available = true and a null fingerprint makes absent true, so a
        // successful disarm reports cleared = false. With a null reading absent is false, and the
        // same disarm reports cleared = true.
        const bool absent = before.is_object() && before.value("available", false) == true &&
                            before["fingerprint"].is_null();
        // Removed, never restored: restoring needs peer addresses from a
        // grant, and a new process holds none.
        if (backend->disarm_kill_switch())
            out["cleared"] = !absent;
        else
            out["reason"] = STALE_NOT_CLEARED;
    } catch (const AgentError& error) {
        kill_switch_logger()->warn("could not clear a stale kill switch: {}", error.what());
        out["reason"] = error.reason();
    } catch (const std::exception& error) {
        log_trace("could not clear a stale kill switch", error);
        out["reason"] = STALE_NOT_CLEARED;
    }
    return out;
}

}  // namespace quillmarsh::service
