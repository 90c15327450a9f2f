// The kill switch: gather the inputs from caches, ask the planner, make the
// host firewall match, read the host back, and report only blocking that
// happened. Also the start-up passes that wire the platform firewall up and
// clear a switch a dead run left armed.
#include <typeinfo>

#include "agent_controller.h"
#include "controller_texts.h"
#include "os_specific/backends/host_firewall.h"
#include "os_specific/backends/pf_conf.h"
#include "os_specific/platform_dispatch.h"
#include "policy/kill_switch.h"
#include "tunnel/site_plan.h"
#include "utils/config.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

// The planner's namespace; `kill_switch` alone names the member operation here.
namespace ks = quillmarsh::kill_switch;

log_router::Logger controller_kill_switch_logger() {
    return log_router::get_logger("misc", "service");
}

constexpr const char* NOT_PRIVILEGED = "Not running the privileged part.";
constexpr const char* NO_BACKEND_CAPABILITY =
    "Quillmarsh can't block traffic when your firewall is unreachable on this operating system "
    "yet.";
constexpr const char* CAPABILITY_FAILED =
    "Quillmarsh couldn't work out whether it can block traffic on this device, so it isn't.";
constexpr const char* NO_BACKEND_ENFORCE =
    "Quillmarsh can't program the firewall on this operating system yet.";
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
    log_router::log_exception(controller_kill_switch_logger(), log_router::Level::Error, message,
                              error);
}

std::vector<std::string> texts_of(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

// The broker's port from its URL: written, or the scheme's own; none when
// the URL cannot be read, which leaves every port of the broker open.
std::optional<int> broker_port(const Json& url) {
    if (!url.is_string()) return std::nullopt;
    const std::string text = url.get<std::string>();
    const auto scheme = text.find("://");
    if (scheme == std::string::npos) return std::nullopt;
    std::string rest = text.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    const auto close = rest.rfind(']');
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
        const std::string digits = rest.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int port = std::stoi(digits);
        return port >= 1 && port <= 65535 ? std::optional<int>(port) : std::nullopt;
    }
    const std::string name = text.substr(0, scheme);
    if (name == "https") return 443;
    if (name == "http") return 80;
    return std::nullopt;
}

}  // namespace

// --- reading the host back -------------------------------------------------

Json AgentController::_read_host_firewall(
    const std::shared_ptr<platform_dispatch::HostFirewallBackend>& backend, bool kill_switch) {
    if (!backend) return nullptr;
    try {
        const std::optional<Json> reading = backend->current(kill_switch);
        if (!reading || !reading->is_object()) return nullptr;
        return *reading;
    } catch (const std::exception& error) {
        log_trace("could not read the host firewall back", error);
        return nullptr;
    }
}

std::pair<Json, Json> AgentController::_record_host_firewall(
    const std::shared_ptr<platform_dispatch::HostFirewallBackend>& backend, bool kill_switch) {
    const Json reading = _read_host_firewall(backend, kill_switch);
    if (!reading.is_object() || reading.value("available", false) != true)
        return {nullptr, nullptr};
    return {reading.contains("fingerprint") ? reading["fingerprint"] : Json(nullptr), true};
}

Json AgentController::_verify_host_firewall(const Json& mark, bool kill_switch) {
    // In dry-run nothing was loaded, so a "drifted" answer would only cause a
    // reload on every pass.
    if (dryrun::is_dry_run()) return nullptr;
    const auto backend = platform_dispatch::host_firewall_backend();
    if (!backend) return nullptr;
    const auto moved = ks::drifted(mark, _read_host_firewall(backend, kill_switch));
    if (!moved) return nullptr;
    return !*moved;
}

// --- reconcile -------------------------------------------------------------

std::optional<std::string> AgentController::_kill_switch_platform_refusal() const {
    std::shared_ptr<platform_dispatch::HostFirewallBackend> backend;
    try {
        backend = platform_dispatch::host_firewall_backend();
        if (!backend) return std::string(NO_BACKEND_CAPABILITY);
        const auto [supported, reason] = backend->kill_switch_capability();
        if (supported) return std::nullopt;
        return reason;
    } catch (const std::exception& error) {
        log_trace("kill switch capability check failed", error);
        return std::string(CAPABILITY_FAILED);
    }
}

void AgentController::_refuse_kill_switch(Json& plan, const std::string& reason) {
    plan["state"] = constants::KILL_SWITCH_UNENFORCEABLE;
    plan["engaged"] = false;
    plan["reason"] = reason;
}

Json AgentController::_reconcile_kill_switch() {
    std::lock_guard<std::mutex> serial(kill_switch_reconcile_mutex_);
    Json plan;
    try {
        std::vector<std::string> routes = _protected_routes();
        Json peers = _peer_endpoints();
        {
            // A failed lookup or a dropped grant while blocking must not strip
            // the way back: the last non-empty sets stand in for empty ones.
            std::lock_guard<std::mutex> lock(kill_switch_mutex_);
            if (routes.empty())
                routes = kill_switch_.last_protected;
            else
                kill_switch_.last_protected = routes;
            if (peers.empty())
                peers = kill_switch_.last_peers;
            else
                kill_switch_.last_peers = peers;
        }
        const auto [portal, portal_seconds] = _captive_now();

        ks::Inputs in;
        if (state() == constants::STATE_UNENROLLED) {
            in.mode = constants::POLICY_FORBIDDEN;
            in.choice = false;
        } else {
            in.mode = agent_policy_.mode("kill_switch");
            in.choice = truthy(config_copy()["kill_switch"]);
        }
        in.routes = std::move(routes);
        in.peers = std::move(peers);
        if (const auto host = _broker_host()) in.broker = _known_addresses(*host);
        in.broker_port = broker_port(config_copy()["broker_url"]);
        in.resolvers = agent_policy_.dns_servers(texts_of(config_copy()["dns_servers"]));
        in.full_tunnel = _full_tunnel();
        in.carried = site_plan::carried_routes(grant_.grant(), tunnel_->active_sites(),
                                               in.full_tunnel, Json(in.resolvers), route_map());
        in.portal = portal;
        in.portal_seconds = portal_seconds;
        in.platform_refusal = _kill_switch_platform_refusal();
        in.tunnel_prefix = site_plan::INTERFACE_PREFIX;
        plan = ks::plan(in);
        if (stopping_.load()) {
            // The teardown clears the switch; nothing may arm it after that.
            _refuse_kill_switch(plan, SERVICE_STOPPING_REASON);
            plan["enforcement"] = Json{{"applied", false},
                                       {"changed", false},
                                       {"dry_run", dryrun::is_dry_run()},
                                       {"reason", SERVICE_STOPPING_REASON},
                                       {"refusals", Json::array()},
                                       {"verified", nullptr}};
        } else {
            plan["enforcement"] = _enforce_kill_switch(plan);
        }
    } catch (const std::exception& error) {
        // Nothing raises out of a reconcile; a plan that could not be worked
        // out is shown as failing, never as off.
        log_trace("could not reconcile the kill switch", error);
        if (!plan.is_object())
            plan = Json{{"armed", nullptr},
                        {"forced", nullptr},
                        {"user_may_disable", nullptr},
                        {"desired", nullptr}};
        const std::string reason = [&] {
            const auto* agent = dynamic_cast<const AgentError*>(&error);
            return agent && !agent->reason().empty() ? agent->reason()
                                                     : std::string(RECONCILE_FAILED);
        }();
        _refuse_kill_switch(plan, reason);
        plan["enforcement"] =
            Json{{"applied", false}, {"changed", false},          {"dry_run", dryrun::is_dry_run()},
                 {"reason", reason}, {"refusals", Json::array()}, {"verified", nullptr}};
    }
    {
        std::lock_guard<std::mutex> lock(kill_switch_mutex_);
        kill_switch_.plan = plan;
    }
    return plan;
}

Json AgentController::_enforce_kill_switch(Json& plan) {
    const bool wanted = plan.value("engaged", false) == true;
    const Json desired = wanted ? plan.value("desired", Json()) : Json();
    bool armed = false;
    Json mark, loaded;
    {
        std::lock_guard<std::mutex> lock(kill_switch_mutex_);
        armed = kill_switch_.armed;
        mark = kill_switch_.mark;
        loaded = kill_switch_.loaded;
    }
    // An armed switch whose rules differ from what is wanted now (another
    // site went down, a peer moved, full tunnel was switched on) is reloaded:
    // the old block list would leak the newly unprotected routes or lock the
    // device out of a new appliance.
    const bool changed = wanted != armed || (wanted && desired != loaded);
    Json result{{"applied", false},  {"changed", changed},        {"dry_run", dryrun::is_dry_run()},
                {"reason", nullptr}, {"refusals", Json::array()}, {"verified", nullptr}};

    if (!result["changed"].get<bool>()) {
        const Json verified = _verify_host_firewall(mark, true);
        if (verified.is_null() || verified == true) {
            result["applied"] = true;
            result["verified"] = verified;
            result["reason"] = verified == true ? ALREADY_VERIFIED : ALREADY_UNCHECKED;
            return result;
        }
        controller_kill_switch_logger()->warn(
            "the kill switch is no longer loaded as we left it; reapplying it");
        result["changed"] = true;
    }
    if (dryrun::is_dry_run()) {
        result["reason"] = GUARD_FORBIDS;
        _refuse_kill_switch(plan, GUARD_FORBIDS);
        return result;
    }
    const auto backend = platform_dispatch::host_firewall_backend();
    if (!backend) {
        result["reason"] = NO_BACKEND_ENFORCE;
        _refuse_kill_switch(plan, NO_BACKEND_ENFORCE);
        return result;
    }
    try {
        if (wanted) {
            backend->arm_kill_switch(plan["desired"]);
        } else if (!backend->disarm_kill_switch()) {
            result["reason"] = DISARM_FAILED;
            _refuse_kill_switch(plan, DISARM_FAILED);
            controller_kill_switch_logger()->warn("the kill switch was not disarmed");
            return result;
        }
    } catch (const PolicyRefused& error) {
        result["reason"] = error.reason();
        result["refusals"] = error.refusals();
        _refuse_kill_switch(plan, error.reason());
        controller_kill_switch_logger()->warn("kill switch refused: {}", error.what());
        return result;
    } catch (const AgentError& error) {
        result["reason"] = error.reason();
        _refuse_kill_switch(plan, error.reason());
        controller_kill_switch_logger()->warn("could not change the kill switch: {}", error.what());
        return result;
    }
    auto [new_mark, verified] = _record_host_firewall(backend, true);
    {
        std::lock_guard<std::mutex> lock(kill_switch_mutex_);
        kill_switch_.armed = wanted;
        kill_switch_.loaded = desired;
        kill_switch_.mark = new_mark;
    }
    result["verified"] = verified;
    result["applied"] = true;
    controller_kill_switch_logger()->info("kill switch {}", wanted ? "armed" : "disarmed");
    return result;
}

// --- what the UI asks ------------------------------------------------------

Json AgentController::kill_switch() {
    return _reconcile_kill_switch();
}

Json AgentController::set_kill_switch(bool enabled) {
    const std::string mode = agent_policy_.mode("kill_switch");
    if (mode != agent_policy::MODE_USER_CHOICE) {
        const bool in_force = ks::arming(mode, truthy(config_copy()["kill_switch"])).armed;
        controller_kill_switch_logger()->info("refused kill switch: org policy pins it to {}",
                                              mode);
        Json state;
        {
            std::lock_guard<std::mutex> lock(kill_switch_mutex_);
            if (kill_switch_.plan.is_object()) state = kill_switch_.plan.value("state", Json());
        }
        return Json{{"kill_switch", in_force},
                    {"refused", true},
                    {"reason", KILL_SWITCH_PINNED},
                    {"state", state}};
    }
    config::save_local(Json{{"kill_switch", enabled}});
    {
        std::lock_guard<std::mutex> lock(config_mutex_);
        config_["kill_switch"] = enabled;
    }
    const Json plan = _reconcile_kill_switch();
    return Json{{"kill_switch", enabled},
                {"refused", false},
                {"reason", plan.value("reason", Json())},
                {"state", plan.value("state", Json())}};
}

// --- start-up --------------------------------------------------------------

Json AgentController::settle_pf_anchors() {
    Json out{{"changed", false}, {"reason", nullptr}};
    if (dryrun::is_dry_run()) {
        out["reason"] = NOT_PRIVILEGED;
        return out;
    }
    try {
        const auto bootstrap = platform_dispatch::firewall_bootstrap_backend();
        if (!bootstrap) return out;  // nothing to wire on this platform
        const Json answer = bootstrap->ensure();
        out["changed"] = answer.is_object() && answer.value("changed", false) == true;
    } catch (const AgentError& error) {
        controller_kill_switch_logger()->warn("could not wire the firewall anchors: {}",
                                              error.what());
        out["reason"] = error.reason();
    } catch (const std::exception& error) {
        log_trace("could not wire the firewall anchors", error);
        out["reason"] = ANCHORS_FAILED;
    }
    return out;
}

Json AgentController::settle_kill_switch() {
    // A reconcile in flight would otherwise re-arm the switch right after it
    // was cleared here.
    std::lock_guard<std::mutex> serial(kill_switch_reconcile_mutex_);
    {
        std::lock_guard<std::mutex> lock(kill_switch_mutex_);
        kill_switch_.armed = false;
        kill_switch_.loaded = nullptr;
        kill_switch_.mark = nullptr;
        kill_switch_.last_protected.clear();
        kill_switch_.last_peers = Json::array();
    }
    Json out{{"cleared", false}, {"reason", nullptr}};
    if (dryrun::is_dry_run()) {
        out["reason"] = NOT_PRIVILEGED;
        return out;
    }
    try {
        const auto backend = platform_dispatch::host_firewall_backend();
        if (!backend) {
            out["reason"] = NO_FIREWALL_BACKEND;
            return out;
        }
        // Whether there was a table to clear; false only when the host said
        // so, so an unreadable host still gets the removal and its report.
        const Json before = _read_host_firewall(backend, true);
        const bool absent = before.is_object() && before.value("available", false) == true &&
                            before["fingerprint"].is_null();
        // Removed, never restored: restoring needs peer addresses from a
        // grant, and a new process holds none.
        if (backend->disarm_kill_switch())
            out["cleared"] = !absent;
        else
            out["reason"] = STALE_NOT_CLEARED;
    } catch (const AgentError& error) {
        controller_kill_switch_logger()->warn("could not clear a stale kill switch: {}",
                                              error.what());
        out["reason"] = error.reason();
    } catch (const std::exception& error) {
        log_trace("could not clear a stale kill switch", error);
        out["reason"] = STALE_NOT_CLEARED;
    }
    return out;
}

}  // namespace quillmarsh::service
