/*
 * Works out which network the device is on, whether it is trusted and whether a captive portal
 * stands in the way. A host observation is reduced to a fingerprint, and the two probes keep their
 * results in caches tied to that fingerprint. The trust verdict and the portal timer only read
 * those caches, so a box proof counts only if box_identity_state ran earlier on the same network.
 * One mutex guards the caches and the portal timer; it is released while the host is observed or a
 * probe runs.
 */
#include "network_trust.h"

#include <algorithm>

#include "config_store.h"
#include "netcontext/box_probe.h"
#include "netcontext/captive_detect.h"
#include "netcontext/captive_probe.h"
#include "netcontext/network_fingerprint.h"
#include "netcontext/trust_eval.h"
#include "platform/backends/netcontext.h"
#include "platform/platform_dispatch.h"
#include "policy/agent_policy.h"
#include "tunnel/fleet.h"
#include "tunnel/liveness.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

namespace fp = netcontext::network_fingerprint;

log_router::Logger controller_netcontext_logger() {
    return log_router::get_logger("misc", "service");
}

// Absent, non-string and empty values all become null, so a caller can choose a fallback with a
// single null test.
Json text_member(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it != map.end() && it->is_string() && !it->get<std::string>().empty() ? *it
                                                                                 : Json(nullptr);
}

bool shows_portal(const Json& captive) {
    return captive.is_object() &&
           captive.value("state", Json()) == Json(netcontext::captive_detect::CAPTIVE);
}

// A time that was never set is not fresh, and the limit is exclusive: with a ttl of 60, a result
// taken at 100 holds at 159 and has lapsed at 160.
bool fresh(const std::optional<double>& at, double now, double ttl) {
    return at && now - *at < ttl;
}

}  // namespace

NetworkTrust::NetworkTrust(const ConfigStore& config, const agent_policy::AgentPolicy& policy,
                           std::shared_ptr<tunnel::MultiTunnelManager> fleet,
                           std::function<double()> monotonic, Backend backend)
    : config_(config),
      policy_(policy),
      fleet_(std::move(fleet)),
      monotonic_(std::move(monotonic)),
      backend_(backend ? std::move(backend) : Backend(platform_dispatch::netcontext_backend)) {}

// A missing backend, an answer that is not an object and a throw all end as the same empty object,
// so callers cannot tell a failed observation from one that saw nothing.
Json NetworkTrust::observe() const {
    try {
        const auto backend = backend_();
        if (!backend) return Json::object();
        Json seen = backend->observe();
        return seen.is_object() ? seen : Json::object();
    } catch (const std::exception& error) {
        controller_netcontext_logger()->debug("network observation failed: {}", error.what());
    } catch (...) {
        controller_netcontext_logger()->debug("network observation failed: unknown error");
    }
    return Json::object();
}

Json NetworkTrust::trust_verdict(const std::optional<Json>& observations) const {
    Json seen = observations ? *observations : observe();
    if (!seen.is_object()) seen = Json::object();
    // Taken before box_identity_verified is written into the observation, so it covers the same
    // members that cached_probe fingerprinted when it stored the proof.
    const std::string here = fp::fingerprint(seen);

    // Whatever the platform claimed, only our own proof counts, and only one
    // taken on this network within its time to live: a proof from the office
    // must not follow the laptop to a café that reuses the office's addresses.
    Json verified = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const ProbeCache& box = record_.box;
        // Compares taken_on, not the cache's fingerprint member: cached_probe moves that member to
        // the new network before its probe has run, while the result still belongs to the old one.
        if (box.result.is_object() && box.taken_on == here &&
            fresh(box.at, monotonic_(), netcontext::box_probe::DEFAULT_TTL_SECONDS)) {
            const Json value = box.result.value("verified", Json());
            if (value.is_boolean()) verified = value;
        }
    }
    // Written even when null, which is what erases a value the observation already carried under
    // this key.
    seen["box_identity_verified"] = verified;

    Json definitions = policy_.trusted_networks();
    // The two lists are never merged: one non-empty policy list replaces the configured one
    // entirely, and the configuration counts only when the policy has none.
    if (!definitions.is_array() || definitions.empty()) {
        const Json configured = config_.value("trusted_networks");
        definitions = configured.is_array() ? configured : Json(nullptr);
    }
    return netcontext::trust_eval::evaluate(seen, definitions);
}

bool NetworkTrust::on_trusted_network() const {
    return trust_verdict().value("trust", Json()) == Json(netcontext::trust_eval::TRUSTED);
}

// Runs in three stages: decide under the lock, probe without it, store under it again. When two
// callers probe at once, each returns its own result and the last to finish stays in the cache.
Json NetworkTrust::cached_probe(Probe which, const Json& observations, bool force) {
    const std::string here = fp::fingerprint(observations);
    const bool captive = which == Probe::Captive;
    const double ttl = captive ? netcontext::captive_probe::DEFAULT_TTL_SECONDS
                               : netcontext::box_probe::DEFAULT_TTL_SECONDS;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ProbeCache& cache = captive ? record_.captive : record_.box;
        if (fp::changed(cache.fingerprint, here)) {
            if (captive) {
                controller_netcontext_logger()->info(
                    "network changed ({} -> {}); re-probing for a captive portal",
                    cache.fingerprint, here);
                // A portal on the last network says nothing about this one.
                record_.captive_since.reset();
            } else {
                controller_netcontext_logger()->info(
                    "network changed ({} -> {}); re-asking the box to prove itself",
                    cache.fingerprint, here);
            }
            // The old network's result may still be within its ttl, so a move has to override the
            // age test below.
            force = true;
        }
        // An empty fingerprint is not remembered, so a brief loss of the observation leaves the
        // last known network to compare with: after A, nothing, A, the final comparison is A with
        // A.
        if (!here.empty()) cache.fingerprint = here;
        // A result that is not an object is never served from the cache, however recent it is.
        if (!force && cache.result.is_object() && fresh(cache.at, monotonic_(), ttl))
            return cache.result;
    }

    Json result;
    if (captive) {
        const Json cfg = config_.copy();
        const Json url = cfg.value("captive_probe_url", Json());
        const Json expect = cfg.value("captive_probe_expect", Json());
        result = netcontext::captive_probe::probe(
            url.is_string() ? std::optional<std::string>(url.get<std::string>()) : std::nullopt,
            expect.is_string() ? expect.get<std::string>() : std::string());
    } else {
        result = netcontext::box_probe::probe(observations, policy_.pinned_appliances());
    }

    std::lock_guard<std::mutex> lock(mutex_);
    ProbeCache& cache = captive ? record_.captive : record_.box;
    cache.result = result;
    // Stamped after the probe returns, so a slow probe does not use up its own time to live.
    cache.at = monotonic_();
    // The network seen when the probe began, even if another caller has moved on since;
    // trust_verdict then ignores a late proof from the network just left.
    cache.taken_on = here;
    return result;
}

Json NetworkTrust::captive_state(const std::optional<Json>& observations, bool force) {
    const Json seen = observations ? *observations : observe();
    return cached_probe(Probe::Captive, seen, force);
}

Json NetworkTrust::box_identity_state(const std::optional<Json>& observations, bool force) {
    const Json seen = observations ? *observations : observe();
    return cached_probe(Probe::Box, seen, force);
}

Json NetworkTrust::network_context(const std::string& tunnel_mode) {
    // One observation for the whole answer, so that the proof just taken,
    // the verdict and the portal check all speak of the same network.
    const Json seen = observe();
    // Called only to fill the box cache that trust_verdict reads next; in the other order the
    // verdict would rest on the previous proof.
    box_identity_state(seen);
    const Json verdict = trust_verdict(seen);
    const Json captive = captive_state(seen);

    Json out = Json::object();
    out["on_trusted_network"] =
        verdict.value("trust", Json()) == Json(netcontext::trust_eval::TRUSTED);
    out["trust"] = verdict.value("trust", Json());
    out["evidence"] = verdict.value("evidence", Json::array());
    out["reason"] = verdict.value("reason", Json());
    const Json ssid = text_member(seen, "ssid");
    out["network_name"] = !ssid.is_null() ? ssid : text_member(seen, "dns_suffix");
    const bool checked = captive.is_object() && captive.value("checked", false) == true;
    // Null means the probe could not tell, which is kept apart from false, a completed check that
    // found no portal.
    out["captive_portal"] = checked ? Json(shows_portal(captive)) : Json(nullptr);
    out["captive_checked"] = checked;
    out["captive_reason"] = captive.is_object() ? captive.value("reason", Json()) : Json();
    out["captive_portal_url"] = captive.is_object() ? captive.value("portal_url", Json()) : Json();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The last non-empty fingerprint of the captive cache, so an empty observation still shows
        // the network known before it.
        out["network_fingerprint"] =
            record_.captive.fingerprint.empty() ? Json(nullptr) : Json(record_.captive.fingerprint);
    }
    out["tunnel_mode"] = tunnel_mode;
    out["connected"] = fleet_->any_up();
    out["dns_through_tunnel"] = dns_through_tunnel();
    // No link-quality measurement exists; numbers would suggest a tested link.
    out["quality"] = Json::object();
    return out;
}

// False when no resolvers are set or no tunnel is up, null when a tunnel is up but has no liveness
// grade yet, and otherwise whether that grade is carrying.
Json NetworkTrust::dns_through_tunnel() const {
    const auto resolvers = policy_.dns_servers(config_.texts("dns_servers"));
    if (resolvers.empty()) return false;
    if (!fleet_->any_up()) return false;
    // Bring-up fails when the resolvers cannot be installed, so a tunnel
    // that carries traffic has them in place.
    const Json grade = fleet_->liveness();
    if (grade.is_null()) return nullptr;
    return grade == Json(liveness::CARRYING);
}

// The clock starts at the first call that finds a portal in the cache, not at the probe that found
// it: calls at 50 and 80 return 0 and 30 seconds. A cached result without a portal resets it, and
// the result's age is not considered here.
std::pair<bool, double> NetworkTrust::captive_now() {
    const double at = monotonic_();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!shows_portal(record_.captive.result)) {
        record_.captive_since.reset();
        return {false, 0.0};
    }
    if (!record_.captive_since) record_.captive_since = at;
    // The time was read before the lock, so another thread may have stored a slightly later start;
    // the floor turns 10.0 minus 10.1 into 0 instead of a negative wait.
    return {true, std::max(0.0, at - *record_.captive_since)};
}

// Goes through captive_state without force, so it probes only when the cache cannot answer. A
// portal whose reason is not text gives the same empty result as no portal.
std::optional<std::string> NetworkTrust::captive_reason() {
    try {
        const Json captive = captive_state();
        if (!captive.is_object() || captive.value("checked", false) != true ||
            !shows_portal(captive))
            return std::nullopt;
        const Json reason = captive.value("reason", Json());
        return reason.is_string() ? std::optional<std::string>(reason.get<std::string>())
                                  : std::nullopt;
    } catch (const std::exception& error) {
        controller_netcontext_logger()->debug("captive probe failed during a retry: {}",
                                              error.what());
    } catch (...) {
        controller_netcontext_logger()->debug("captive probe failed during a retry: unknown error");
    }
    return std::nullopt;
}

}  // namespace quillmarsh::service
