// What one tunnel manager has applied to the host, and the two fingerprints
// the reconcile decision compares a new grant against.
//
// The fingerprints cover only what shapes this site's tunnel: the peer, the
// client address, the apps' hosts, the routing mode, the resolvers and the
// addresses of this site's own host names. A refreshed grant that changes
// nothing of that (a new expiry, another site's apps) fingerprints the same.
#pragma once

#include <optional>
#include <string>

#include "utils/json.h"

namespace quillmarsh::tunnel {

struct TunnelState {
    bool is_up = false;
    std::optional<std::string> interface;
    Json grant;  // the site grant applied, null when none (a held leftover)
    std::string grant_fingerprint;
    std::string interface_fingerprint;
    std::optional<double> applied_at;
    std::optional<bool> verified;  // true, or nullopt when nobody looked
    Json liveness;                 // the last liveness observation, or null

    void mark_up(const std::string& interface_name, const Json& applied_grant,
                 std::string grant_print, std::string interface_print, double when,
                 std::optional<bool> was_verified);
    void mark_down();
    // The interface survived a teardown: everything applied stays recorded.
    void mark_still_up();
    void mark_liveness(Json observation);
};

// Everything of the site grant that the live tunnel depends on. A difference
// here and not in `interface_fingerprint` can be applied in place.
std::string fingerprint(const Json& grant, bool full_tunnel, const Json& resolvers,
                        const Json& resolved_hosts);
// What needs the interface rebuilt when it changes: the client address and
// every input of the routes (apps, mode, resolvers, resolved addresses), since
// routing-table entries are written only when the interface is built.
std::string interface_fingerprint(const Json& grant, bool full_tunnel, const Json& resolvers,
                                  const Json& resolved_hosts);

// The peer of a site grant: its single `sites` entry, or the grant's own
// fields for a grant without sites. Null when the grant names none.
Json peer_of(const Json& grant);

}  // namespace quillmarsh::tunnel
