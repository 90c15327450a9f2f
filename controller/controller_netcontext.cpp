// Where this device is and whether that network can be trusted: the host's
// observation, the two probe caches (captive portal, appliance proof) tied to
// the network they were taken on, the trust verdict, the Network tab, and the
// portal answers the loop and the kill switch need.
//
// Probes run only from the Network tab, the self-check and the loop's
// broker-unreachable path; the status path reads the caches and the host,
// never the network.
#include <algorithm>

#include "agent_controller.h"
#include "netcontext/box_probe.h"
#include "netcontext/captive_detect.h"
#include "netcontext/captive_probe.h"
#include "netcontext/network_fingerprint.h"
#include "netcontext/trust_eval.h"
#include "os_specific/backends/netcontext.h"
#include "os_specific/platform_dispatch.h"
#include "tunnel/liveness.h"
#include "utils/log_router.h"

namespace quillmarsh::service {
namespace {

namespace fp = netcontext::network_fingerprint;

log_router::Logger controller_netcontext_logger() {
    return log_router::get_logger("misc", "service");
}

std::vector<std::string> texts_in(const Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& item : list)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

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

bool fresh(const std::optional<double>& at, double now, double ttl) {
    return at && now - *at < ttl;
}

}  // namespace

Json AgentController::_observe_network() const {
    try {
        const auto backend = platform_dispatch::netcontext_backend();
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

Json AgentController::trust_verdict(const std::optional<Json>& observations) {
    Json seen = observations ? *observations : _observe_network();
    if (!seen.is_object()) seen = Json::object();
    const std::string here = fp::fingerprint(seen);

    // Whatever the platform claimed, only our own proof counts, and only one
    // taken on this network within its time to live: a proof from the office
    // must not follow the laptop to a café that reuses the office's addresses.
    Json verified = nullptr;
    {
        std::lock_guard<std::mutex> lock(network_mutex_);
        const ProbeCache& box = network_.box;
        if (box.result.is_object() && box.taken_on == here &&
            fresh(box.at, monotonic_(), netcontext::box_probe::DEFAULT_TTL_SECONDS)) {
            const Json value = box.result.value("verified", Json());
            if (value.is_boolean()) verified = value;
        }
    }
    seen["box_identity_verified"] = verified;

    Json definitions = agent_policy_.trusted_networks();
    if (!definitions.is_array() || definitions.empty()) {
        const Json configured = config_copy().value("trusted_networks", Json());
        definitions = configured.is_array() ? configured : Json(nullptr);
    }
    return netcontext::trust_eval::evaluate(seen, definitions);
}

Json AgentController::_cached_probe(Probe which, const Json& observations, bool force) {
    const std::string here = fp::fingerprint(observations);
    const bool captive = which == Probe::Captive;
    const double ttl = captive ? netcontext::captive_probe::DEFAULT_TTL_SECONDS
                               : netcontext::box_probe::DEFAULT_TTL_SECONDS;
    {
        std::lock_guard<std::mutex> lock(network_mutex_);
        ProbeCache& cache = captive ? network_.captive : network_.box;
        if (fp::changed(cache.fingerprint, here)) {
            if (captive) {
                controller_netcontext_logger()->info(
                    "network changed ({} -> {}); re-probing for a captive portal",
                    cache.fingerprint, here);
                // A portal on the last network says nothing about this one.
                network_.captive_since.reset();
            } else {
                controller_netcontext_logger()->info(
                    "network changed ({} -> {}); re-asking the box to prove itself",
                    cache.fingerprint, here);
            }
            force = true;
        }
        if (!here.empty()) cache.fingerprint = here;
        if (!force && cache.result.is_object() && fresh(cache.at, monotonic_(), ttl))
            return cache.result;
    }

    Json result;
    if (captive) {
        const Json cfg = config_copy();
        const Json url = cfg.value("captive_probe_url", Json());
        const Json expect = cfg.value("captive_probe_expect", Json());
        result = netcontext::captive_probe::probe(
            url.is_string() ? std::optional<std::string>(url.get<std::string>()) : std::nullopt,
            expect.is_string() ? expect.get<std::string>() : std::string());
    } else {
        result = netcontext::box_probe::probe(observations, agent_policy_.pinned_appliances());
    }

    std::lock_guard<std::mutex> lock(network_mutex_);
    ProbeCache& cache = captive ? network_.captive : network_.box;
    cache.result = result;
    cache.at = monotonic_();
    cache.taken_on = here;
    return result;
}

Json AgentController::captive_state(const std::optional<Json>& observations, bool force) {
    const Json seen = observations ? *observations : _observe_network();
    return _cached_probe(Probe::Captive, seen, force);
}

Json AgentController::box_identity_state(const std::optional<Json>& observations, bool force) {
    const Json seen = observations ? *observations : _observe_network();
    return _cached_probe(Probe::Box, seen, force);
}

Json AgentController::network_context() {
    // One observation for the whole answer, so that the proof just taken,
    // the verdict and the portal check all speak of the same network.
    const Json seen = _observe_network();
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
    out["captive_portal"] = checked ? Json(shows_portal(captive)) : Json(nullptr);
    out["captive_checked"] = checked;
    out["captive_reason"] = captive.is_object() ? captive.value("reason", Json()) : Json();
    out["captive_portal_url"] = captive.is_object() ? captive.value("portal_url", Json()) : Json();
    {
        std::lock_guard<std::mutex> lock(network_mutex_);
        out["network_fingerprint"] = network_.captive.fingerprint.empty()
                                         ? Json(nullptr)
                                         : Json(network_.captive.fingerprint);
    }
    out["tunnel_mode"] = _tunnel_mode();
    out["connected"] = tunnel_->any_up();
    out["dns_through_tunnel"] = _dns_through_tunnel();
    // No link-quality measurement exists; numbers would suggest a tested link.
    out["quality"] = Json::object();
    return out;
}

Json AgentController::_dns_through_tunnel() const {
    const auto resolvers = agent_policy_.dns_servers(texts_in(config_copy()["dns_servers"]));
    if (resolvers.empty()) return false;
    if (!tunnel_->any_up()) return false;
    // Bring-up fails when the resolvers cannot be installed, so a tunnel
    // that carries traffic has them in place.
    const Json grade = tunnel_->liveness();
    if (grade.is_null()) return nullptr;
    return grade == Json(liveness::CARRYING);
}

std::pair<bool, double> AgentController::_captive_now() {
    const double at = monotonic_();
    std::lock_guard<std::mutex> lock(network_mutex_);
    if (!shows_portal(network_.captive.result)) {
        network_.captive_since.reset();
        return {false, 0.0};
    }
    if (!network_.captive_since) network_.captive_since = at;
    return {true, std::max(0.0, at - *network_.captive_since)};
}

std::optional<std::string> AgentController::_captive_reason() {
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

void AgentController::refresh_liveness() {
    // A failed reading leaves the last grade in place; the pass goes on.
    try {
        tunnel_->refresh_liveness();
    } catch (const std::exception& error) {
        controller_netcontext_logger()->debug("liveness refresh failed: {}", error.what());
    } catch (...) {
        controller_netcontext_logger()->debug("liveness refresh failed: unknown error");
    }
}

}  // namespace quillmarsh::service
