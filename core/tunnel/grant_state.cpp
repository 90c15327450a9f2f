/*
 * Records what a tunnel is running with and reduces a grant to text that can be compared to see
 * whether anything relevant changed. interface_fingerprint covers the address, apps, routing mode,
 * resolvers and resolved names; fingerprint adds the peer. When only the second differs, the
 * change is confined to the peer.
 */
#include "tunnel/grant_state.h"

#include <set>

#include "tunnel/split_include.h"

namespace quillmarsh::tunnel {

void TunnelState::mark_up(const std::string& interface_name, const Json& applied_grant,
                          std::string grant_print, std::string interface_print, double when,
                          std::optional<bool> was_verified) {
    is_up = true;
    interface = interface_name;
    grant = applied_grant;
    grant_fingerprint = std::move(grant_print);
    interface_fingerprint = std::move(interface_print);
    applied_at = when;
    verified = was_verified;
}

// Clearing the fingerprints makes the next comparison differ, since a computed one is never empty.
// The last liveness observation is left in place.
void TunnelState::mark_down() {
    is_up = false;
    interface.reset();
    grant = nullptr;
    grant_fingerprint.clear();
    interface_fingerprint.clear();
    applied_at.reset();
    verified.reset();
}

// Works only while the interface is still recorded; after mark_down it leaves is_up false.
void TunnelState::mark_still_up() {
    is_up = interface.has_value();
}

void TunnelState::mark_liveness(Json observation) {
    liveness = std::move(observation);
}

namespace {

// Makes an absent key and an explicit null look the same, so they cannot produce different
// fingerprints.
Json member_or_null(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The peer's own address wins over the one at the top of the grant.
Json client_address(const Json& grant) {
    Json address = member_or_null(peer_of(grant), "assigned_client_ip");
    return address.is_null() ? member_or_null(grant, "assigned_client_ip") : address;
}

// Copies only the fields that matter here, so a change to another app field leaves the
// fingerprints alone. The apps keep their order, so reordering them does count as a change.
Json apps_of(const Json& grant) {
    Json apps = Json::array();
    const Json list = member_or_null(grant, "allowed_apps");
    if (!list.is_array()) return apps;
    for (const auto& app : list) {
        if (!app.is_object()) continue;
        apps.push_back({{"host", member_or_null(app, "host")},
                        {"host_kind", member_or_null(app, "host_kind")}});
    }
    return apps;
}

// Only this site's host names: another site's name resolving must not
// disturb this tunnel.
Json own_resolutions(const Json& grant, const Json& resolved_hosts) {
    Json own = Json::object();
    if (!resolved_hosts.is_object()) return own;
    std::set<std::string> names;
    const Json list = member_or_null(grant, "allowed_apps");
    if (list.is_array())
        for (const auto& app : list)
            if (app.is_object() && app.value("host", Json()).is_string() &&
                split_include::host_kind(app) != "ip")
                names.insert(app["host"].get<std::string>());
    // The set has sorted the names and removed duplicates, so app order has no effect here. A name
    // without an answer is kept as null, so its first resolution changes the text.
    for (const auto& name : names) {
        auto it = resolved_hosts.find(name);
        own[name] = it == resolved_hosts.end() ? Json(nullptr) : *it;
    }
    return own;
}

Json routing_inputs(const Json& grant, bool full_tunnel, const Json& resolvers,
                    const Json& resolved_hosts) {
    // Null resolvers are written as an empty list, so both forms compare equal.
    return {{"address", client_address(grant)},
            {"apps", apps_of(grant)},
            {"full_tunnel", full_tunnel},
            {"resolvers", resolvers.is_null() ? Json::array() : resolvers},
            {"resolved", own_resolutions(grant, resolved_hosts)}};
}

}  // namespace

// A non-empty `sites` list takes precedence, and only its first entry is used. Otherwise the peer
// is built from the grant's top-level fields, or is null when there is no target_host.
Json peer_of(const Json& grant) {
    if (!grant.is_object()) return nullptr;
    const Json sites = member_or_null(grant, "sites");
    if (sites.is_array() && !sites.empty())
        return sites.front().is_object() ? sites.front() : Json();
    if (!grant.contains("target_host")) return nullptr;
    return {{"target_host", member_or_null(grant, "target_host")},
            {"target_port", member_or_null(grant, "target_port")},
            {"server_public_key", member_or_null(grant, "server_public_key")},
            {"persistent_keepalive", member_or_null(grant, "persistent_keepalive")}};
}

std::string interface_fingerprint(const Json& grant, bool full_tunnel, const Json& resolvers,
                                  const Json& resolved_hosts) {
    return routing_inputs(grant, full_tunnel, resolvers, resolved_hosts).dump();
}

std::string fingerprint(const Json& grant, bool full_tunnel, const Json& resolvers,
                        const Json& resolved_hosts) {
    const Json peer = peer_of(grant);
    // Starts from the same inputs as interface_fingerprint, so whatever changes that one changes
    // this one too.
    Json all = routing_inputs(grant, full_tunnel, resolvers, resolved_hosts);
    all["peer"] = {{"target_host", member_or_null(peer, "target_host")},
                   {"target_port", member_or_null(peer, "target_port")},
                   {"server_public_key", member_or_null(peer, "server_public_key")},
                   {"persistent_keepalive", member_or_null(peer, "persistent_keepalive")}};
    // The endpoint is written as the address its name resolved to, so a new
    // answer is a change of peer.
    const Json host = member_or_null(peer, "target_host");
    all["peer"]["endpoint_addresses"] = host.is_string() && resolved_hosts.is_object() &&
                                                resolved_hosts.contains(host.get<std::string>())
                                            ? resolved_hosts[host.get<std::string>()]
                                            : Json(nullptr);
    return all.dump();
}

}  // namespace quillmarsh::tunnel
