// The host policy: fetch the organisation's rules for this device's own
// firewall, let the planner turn them into checked rules, load them into the
// agent's own namespace of the host firewall, read the host back, and answer
// the Protection tab.
//
// No rules is not the same as no answer: every failure is reported as not
// computed (or as the held plan gone stale), never as an empty plan, and a
// failed refresh leaves whatever was loaded in force.
#include "agent_controller.h"
#include "controller_texts.h"
#include "os_specific/backends/host_firewall.h"
#include "os_specific/platform_dispatch.h"
#include "policy/host_policy.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

namespace hp = quillmarsh::host_policy;

log_router::Logger controller_host_policy_logger() {
    return log_router::get_logger("misc", "service");
}

constexpr const char* NOT_ENROLLED =
    "This device isn't enrolled yet, so your firewall hasn't sent it any rules.";
constexpr const char* REMOTE_CONFIG_OFF =
    "Your workplace has turned off rules being sent to this device from your firewall.";
constexpr const char* MALFORMED =
    "Quillmarsh couldn't make sense of what your firewall sent, so it hasn't shown or applied any "
    "of it. ";
constexpr const char* NO_DOCUMENT = "Your firewall hasn't sent this device any rules yet. ";
constexpr const char* UNREACHABLE = "Quillmarsh can't reach your cloud right now.";
constexpr const char* NEVER_APPLIED = "Quillmarsh hasn't been able to apply these rules.";
constexpr const char* NO_BACKEND =
    "Quillmarsh can't program the firewall on this operating system yet.";

long long count_of(const Json& list) {
    return list.is_array() ? static_cast<long long>(list.size()) : 0;
}

// The held grant's client address without its prefix length, or nullopt.
std::optional<std::string> client_address(const Json& grant) {
    if (!grant.is_object() || !grant.contains("assigned_client_ip") ||
        !grant["assigned_client_ip"].is_string())
        return std::nullopt;
    std::string text = grant["assigned_client_ip"].get<std::string>();
    if (const auto slash = text.find('/'); slash != std::string::npos) text.resize(slash);
    return text;
}

}  // namespace

Json AgentController::host_policy() {
    const auto device = device_uuid();
    if (!device) return hp::answer(hp::not_computed(NOT_ENROLLED));
    if (!agent_policy_.allow_remote_config()) return _host_policy_failure(REMOTE_CONFIG_OFF);

    Json document;
    try {
        document = broker()->host_policy(*device);
    } catch (const DeviceRevoked&) {
        throw;
    } catch (const broker::ProtocolError& error) {
        controller_host_policy_logger()->warn("host policy was malformed: {}", error.what());
        return _host_policy_failure(std::string(MALFORMED) + hp::UNKNOWN_SUFFIX);
    } catch (const BrokerError& error) {
        if (error.status() == 404)
            return _host_policy_failure(std::string(NO_DOCUMENT) + hp::UNKNOWN_SUFFIX);
        return _host_policy_failure(error.reason().empty() ? std::string(UNREACHABLE)
                                                           : error.reason());
    }

    hp::Allowances keep;
    if (const auto host = _broker_host()) keep.hosts = _known_addresses(*host);
    keep.peers = _peer_endpoints();
    const bool block_doh =
        agent_policy_.block_doh(truthy(config_copy().value("block_doh", Json(true))));
    const Json plan = hp::build_plan(document, block_doh, {}, tunnel_->any_up(),
                                     client_address(grant_.grant()), keep);

    // A refused document must not unload what is in force: clearing would
    // open every hole the loaded rules close. It is answered like a failed
    // refresh, with the document's refusals shown.
    if (plan.value("state", "") == hp::STATE_REFUSED) {
        controller_host_policy_logger()->warn(
            "host policy document refused: {}",
            plan["refusals"].empty() ? "" : plan["refusals"][0].get<std::string>());
        Json out = _host_policy_failure(hp::REASON_REFUSED);
        out["refusals"] = plan["refusals"];
        return out;
    }

    // The loop's timer and IPC callers can both get here; one enforcement
    // at a time, so that the loaded rules and their mark stay a pair.
    std::lock_guard<std::mutex> serial(host_policy_reconcile_mutex_);
    const Json enforcement = _enforce_host_policy(plan);
    {
        std::lock_guard<std::mutex> lock(host_policy_mutex_);
        host_policy_.last_plan = plan;
        host_policy_.last_enforcement = enforcement;
    }
    controller_host_policy_logger()->info("host policy {}: {} rule(s), enforcement applied={}",
                                          plan.value("state", ""), count_of(plan["rules"]),
                                          enforcement.value("applied", false) ? "true" : "false");
    return hp::answer(plan, enforcement);
}

Json AgentController::_host_policy_failure(const std::string& sentence) {
    Json plan, last;
    {
        std::lock_guard<std::mutex> lock(host_policy_mutex_);
        plan = host_policy_.last_plan;
        last = host_policy_.last_enforcement;
    }
    // Answering not-computed here would suggest that loaded rules vanished.
    if (plan.is_null()) return hp::answer(hp::not_computed(sentence));
    const bool applied = last.is_object() && last.value("applied", false) == true;
    std::string reason = sentence;
    if (!applied) {
        const Json before = last.is_object() ? last.value("reason", Json()) : Json();
        reason = (before.is_string() ? before.get<std::string>() : std::string(NEVER_APPLIED)) +
                 " " + sentence;
    }
    const Json replay{
        {"applied", applied},
        {"changed", false},
        {"stale", true},
        {"verified", nullptr},
        {"dry_run", dryrun::is_dry_run()},
        {"reason", reason},
        {"refusals", last.is_object() ? last.value("refusals", Json::array()) : Json::array()}};
    return hp::answer(plan, replay);
}

Json AgentController::_enforce_host_policy(const Json& plan) {
    Json previous, mark;
    {
        std::lock_guard<std::mutex> lock(host_policy_mutex_);
        previous = host_policy_.rules;
        mark = host_policy_.mark;
    }
    const Json diff = hp::reconcile(previous, plan);
    const Json& desired = diff["desired"];
    Json result{{"applied", false},
                {"changed", diff["changed"]},
                {"added", count_of(diff["added"])},
                {"removed", count_of(diff["removed"])},
                {"rules", count_of(desired)},
                {"dry_run", dryrun::is_dry_run()},
                {"reason", nullptr},
                {"refusals", Json::array()},
                {"verified", nullptr}};

    if (diff["changed"] == false && !previous.is_null()) {
        const Json verified = _verify_host_firewall(mark, false);
        if (verified.is_null() || verified == true) {
            result["applied"] = true;
            result["verified"] = verified;
            result["reason"] = verified == true ? ALREADY_VERIFIED : ALREADY_UNCHECKED;
            return result;
        }
        controller_host_policy_logger()->warn(
            "the host firewall no longer holds our rules; reloading them");
        result["changed"] = true;
    }
    if (dryrun::is_dry_run()) {
        result["reason"] = GUARD_FORBIDS;
        return result;
    }
    const auto backend = platform_dispatch::host_firewall_backend();
    if (!backend) {
        result["reason"] = NO_BACKEND;
        return result;
    }
    try {
        if (!desired.empty())
            backend->apply(hp::backend_rules(desired));
        else
            backend->clear();
    } catch (const PolicyRefused& error) {
        result["reason"] = error.reason();
        result["refusals"] = error.refusals();
        controller_host_policy_logger()->warn("host policy refused: {}", error.what());
        return result;
    } catch (const AgentError& error) {
        result["reason"] = error.reason();
        controller_host_policy_logger()->warn("could not apply host policy: {}", error.what());
        return result;
    }
    auto [new_mark, verified] = _record_host_firewall(backend, false);
    {
        std::lock_guard<std::mutex> lock(host_policy_mutex_);
        host_policy_.rules = desired;
        host_policy_.mark = new_mark;
    }
    result["verified"] = verified;
    result["applied"] = true;
    return result;
}

Json AgentController::last_host_policy() const {
    std::lock_guard<std::mutex> lock(host_policy_mutex_);
    if (host_policy_.last_plan.is_null()) return nullptr;
    return hp::answer(host_policy_.last_plan, host_policy_.last_enforcement);
}

}  // namespace quillmarsh::service
