/*
 * Fetches the organisation's rules for this device, has the planner turn them into a plan, loads
 * that into the host firewall and answers with plan and outcome. refresh() drives it: a failed
 * fetch or a refused document goes to failure(), which replays the held plan as stale, while a
 * usable plan goes to enforce(), which loads it when it differs from the rules last loaded, when
 * the host drifted or when nothing was loaded yet. reconcile_mutex_ spans an enforcement and the
 * publishing of its outcome; mutex_ covers access to the record and is released before the backend
 * is called, so last() doesn't wait on the firewall.
 */
#include "host_policy_enforcer.h"

#include "broker/client.h"
#include "platform/backends/host_firewall.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

namespace hp = quillmarsh::host_policy;

log_router::Logger host_policy_logger() {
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

long long count_of(const Json& list) {
    return list.is_array() ? static_cast<long long>(list.size()) : 0;
}

}  // namespace

Json to_json(const HostPolicyEnforcement& e) {
    Json out = Json::object();
    out["applied"] = e.applied;
    out["changed"] = e.changed;
    // The stale form leaves the counts out: a replay compared nothing, and zeros would read as a
    // plan without rules.
    if (e.stale) {
        out["stale"] = true;
        out["verified"] = e.verified ? Json(*e.verified) : Json(nullptr);
        out["dry_run"] = e.dry_run;
        out["reason"] = text_or_null(e.reason);
        out["refusals"] = e.refusals;
        return out;
    }
    out["added"] = e.added;
    out["removed"] = e.removed;
    out["rules"] = e.rules;
    out["dry_run"] = e.dry_run;
    out["reason"] = text_or_null(e.reason);
    out["refusals"] = e.refusals;
    out["verified"] = e.verified ? Json(*e.verified) : Json(nullptr);
    return out;
}

HostPolicyEnforcer::HostPolicyEnforcer(Sources sources, const HostFirewallReadback& firewall)
    : sources_(std::move(sources)), firewall_(firewall) {}

Json HostPolicyEnforcer::refresh() {
    const Context context = sources_.context();
    if (!context.device_id) return hp::answer(hp::not_computed(NOT_ENROLLED));
    if (!context.allow_remote_config) return failure(REMOTE_CONFIG_OFF);

    Json document;
    try {
        document = sources_.broker()->host_policy(*context.device_id);
    } catch (const DeviceRevoked&) {
        // Rethrown ahead of the other handlers, so that a revoked device isn't answered as a mere
        // failed refresh.
        throw;
    } catch (const broker::ProtocolError& error) {
        host_policy_logger()->warn("host policy was malformed: {}", error.what());
        return failure(std::string(MALFORMED) + hp::UNKNOWN_SUFFIX);
    } catch (const BrokerError& error) {
        if (error.status() == 404) return failure(std::string(NO_DOCUMENT) + hp::UNKNOWN_SUFFIX);
        return failure(error.reason().empty() ? std::string(UNREACHABLE) : error.reason());
    }

    const Json plan = hp::build_plan(document, context.block_doh, {}, context.tunnel_up,
                                     context.client_address, context.keep);

    // A refused document must not unload what is in force: clearing would
    // open every hole the loaded rules close. It is answered like a failed
    // refresh, with the document's refusals shown.
    if (plan.value("state", "") == hp::STATE_REFUSED) {
        host_policy_logger()->warn(
            "host policy document refused: {}",
            plan["refusals"].empty() ? "" : plan["refusals"][0].get<std::string>());
        Json out = failure(hp::REASON_REFUSED);
        out["refusals"] = plan["refusals"];
        return out;
    }

    // One enforcement at a time, so that the loaded rules and their mark
    // stay a pair.
    std::lock_guard<std::mutex> serial(reconcile_mutex_);
    const HostPolicyEnforcement enforcement = enforce(plan);
    {
        // Plan and outcome are published under one lock, so that last() can't pair a new plan with
        // the outcome of the one before.
        std::lock_guard<std::mutex> lock(mutex_);
        record_.last_plan = plan;
        record_.last_enforcement = enforcement;
    }
    host_policy_logger()->info("host policy {}: {} rule(s), enforcement applied={}",
                               plan.value("state", ""), count_of(plan["rules"]),
                               enforcement.applied ? "true" : "false");
    return hp::answer(plan, to_json(enforcement));
}

// Answers a refresh that gave no usable plan, without touching the record or the firewall.
// verified stays null in the replay because the host isn't read here.
Json HostPolicyEnforcer::failure(const std::string& sentence) const {
    Json plan;
    std::optional<HostPolicyEnforcement> last;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        plan = record_.last_plan;
        last = record_.last_enforcement;
    }
    // Answering not-computed here would suggest that loaded rules vanished.
    if (plan.is_null()) return hp::answer(hp::not_computed(sentence));
    HostPolicyEnforcement replay;
    replay.stale = true;
    replay.applied = last && last->applied;
    replay.dry_run = dryrun::is_dry_run();
    replay.reason = sentence;
    // If the last enforcement did not succeed, its reason comes first and the new one follows.
    // Example: after a pass that ended in NO_BACKEND_ENFORCE, a refresh failing with UNREACHABLE
    // gives both sentences, in that order.
    if (!replay.applied) {
        const std::string before =
            last && last->reason ? *last->reason : std::string(NEVER_APPLIED);
        replay.reason = before + " " + sentence;
    }
    if (last) replay.refusals = last->refusals;
    return hp::answer(plan, to_json(replay));
}

// Makes the host match the plan; the caller holds reconcile_mutex_. The record changes only after
// the backend call has returned normally, so a failed load leaves the earlier rules as the
// baseline, and the next pass with the same plan finds the same difference and tries again.
HostPolicyEnforcement HostPolicyEnforcer::enforce(const Json& plan) {
    Json previous, mark;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        previous = record_.rules;
        mark = record_.mark;
    }
    const Json diff = hp::reconcile(previous, plan);
    const Json& desired = diff["desired"];
    HostPolicyEnforcement result;
    result.changed = diff["changed"] == true;
    result.added = count_of(diff["added"]);
    result.removed = count_of(diff["removed"]);
    result.rules = count_of(desired);
    result.dry_run = dryrun::is_dry_run();

    // The load is skipped only if something was loaded before and the host isn't known to differ.
    // A null previous means nothing was loaded yet, so even an empty first plan goes on to clear()
    // and isn't taken as already in force. Example: 3 rules held, the same 3 wanted, verify() says
    // false: changed becomes true and all 3 are loaded again.
    if (!result.changed && !previous.is_null()) {
        const std::optional<bool> verified = firewall_.verify(mark, false);
        if (!verified || *verified) {
            result.applied = true;
            result.verified = verified;
            result.reason = verified ? ALREADY_VERIFIED : ALREADY_UNCHECKED;
            return result;
        }
        host_policy_logger()->warn("the host firewall no longer holds our rules; reloading them");
        result.changed = true;
    }
    // The record is left alone, so a dry run doesn't count as a load.
    if (result.dry_run) {
        result.reason = GUARD_FORBIDS;
        return result;
    }
    const auto backend = firewall_.backend();
    if (!backend) {
        result.reason = NO_BACKEND_ENFORCE;
        return result;
    }
    try {
        if (!desired.empty())
            backend->apply(hp::backend_rules(desired));
        else
            backend->clear();
    } catch (const PolicyRefused& error) {
        result.reason = error.reason();
        result.refusals = error.refusals();
        host_policy_logger()->warn("host policy refused: {}", error.what());
        return result;
    } catch (const AgentError& error) {
        result.reason = error.reason();
        host_policy_logger()->warn("could not apply host policy: {}", error.what());
        return result;
    }
    // An unreadable host gives a null mark and a null verified; the load still counts as applied.
    auto [new_mark, verified] = firewall_.record(backend, false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record_.rules = desired;
        record_.mark = new_mark;
    }
    result.verified = verified;
    result.applied = true;
    return result;
}

// Rebuilds the answer from the record without asking the broker or the host, so verified is as old
// as the last enforcement.
Json HostPolicyEnforcer::last() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (record_.last_plan.is_null()) return nullptr;
    return hp::answer(record_.last_plan, record_.last_enforcement
                                             ? to_json(*record_.last_enforcement)
                                             : Json(nullptr));
}

}  // namespace quillmarsh::service
