/*
 * Reaches the platform's firewall backends and reads the host's state back for the code that
 * programs the kill switch and the host policy. After a change, record() turns a reading into a
 * mark; a later pass hands that mark to verify(), which takes a fresh reading and has the two
 * compared. Both go through read(), which turns a failed reading into null, so an unreadable host
 * comes out as an empty optional and not as a claim that the rules drifted. The object holds just
 * the two backend lookups; the caller keeps the mark.
 */
#include "host_firewall.h"

#include "platform/backends/host_firewall.h"
#include "platform/backends/pf_conf.h"
#include "platform/platform_dispatch.h"
#include "policy/kill_switch.h"
#include "utils/dryrun.h"
#include "utils/log_router.h"

namespace quillmarsh::service {

FirewallBackends FirewallBackends::platform() {
    return FirewallBackends{platform_dispatch::host_firewall_backend,
                            platform_dispatch::firewall_bootstrap_backend};
}

Json to_json(const Enforcement& e) {
    Json out = Json::object();
    out["applied"] = e.applied;
    out["changed"] = e.changed;
    out["dry_run"] = e.dry_run;
    out["reason"] = e.reason ? Json(*e.reason) : Json(nullptr);
    out["refusals"] = e.refusals;
    out["verified"] = e.verified ? Json(*e.verified) : Json(nullptr);
    return out;
}

HostFirewallReadback::HostFirewallReadback(FirewallBackends backends)
    : backends_(std::move(backends)) {
    // Each lookup is filled in on its own, so a caller can supply one and take the platform's for
    // the other.
    const auto defaults = FirewallBackends::platform();
    if (!backends_.host_firewall) backends_.host_firewall = defaults.host_firewall;
    if (!backends_.bootstrap) backends_.bootstrap = defaults.bootstrap;
}

std::shared_ptr<platform_dispatch::HostFirewallBackend> HostFirewallReadback::backend() const {
    return backends_.host_firewall();
}

std::shared_ptr<platform_dispatch::FirewallBootstrapBackend> HostFirewallReadback::bootstrap()
    const {
    return backends_.bootstrap();
}

Json HostFirewallReadback::read(
    const std::shared_ptr<platform_dispatch::HostFirewallBackend>& backend,
    bool kill_switch) const {
    if (!backend) return nullptr;
    try {
        const std::optional<Json> reading = backend->current(kill_switch);
        if (!reading || !reading->is_object()) return nullptr;
        return *reading;
    } catch (const std::exception& error) {
        log_router::log_exception(log_router::get_logger("misc", "service"),
                                  log_router::Level::Error, "could not read the host firewall back",
                                  error);
        return nullptr;
    }
}

std::pair<Json, std::optional<bool>> HostFirewallReadback::record(
    const std::shared_ptr<platform_dispatch::HostFirewallBackend>& backend,
    bool kill_switch) const {
    const Json reading = read(backend, kill_switch);
    // An unreadable host yields no mark and no verdict; a readable one without a fingerprint
    // yields a null mark with true.
    if (!reading.is_object() || reading.value("available", false) != true)
        return {nullptr, std::nullopt};
    return {reading.contains("fingerprint") ? reading["fingerprint"] : Json(nullptr), true};
}

std::optional<bool> HostFirewallReadback::verify(const Json& mark, bool kill_switch) const {
    // In dry-run nothing was loaded, so a "drifted" answer would only cause a
    // reload on every pass.
    if (dryrun::is_dry_run()) return std::nullopt;
    const auto host = backend();
    if (!host) return std::nullopt;
    const auto moved = kill_switch::drifted(mark, read(host, kill_switch));
    if (!moved) return std::nullopt;
    // drifted() answers the opposite question: moved = true becomes verified = false.
    return !*moved;
}

}  // namespace quillmarsh::service
