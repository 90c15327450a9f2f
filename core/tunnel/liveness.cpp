/*
 * Reduces a backend's peer detail to one observation, grades it by handshake age, and rolls
 * several grades up into the worst.
 */
#include "tunnel/liveness.h"

#include <algorithm>

namespace quillmarsh::liveness {

Json observe(const Json& peer_detail, double now) {
    if (!peer_detail.is_object()) return nullptr;
    Json newest = nullptr;
    int count = 0;
    auto peers = peer_detail.find("peers");
    if (peers != peer_detail.end() && peers->is_array()) {
        for (const auto& peer : *peers) {
            if (!peer.is_object()) continue;
            ++count;
            auto at = peer.find("latest_handshake");
            // Zero stands for no handshake yet; the peer still counts in "peers".
            if (at == peer.end() || !at->is_number() || at->get<double>() <= 0) continue;
            if (newest.is_null() || at->get<double>() > newest.get<double>()) newest = *at;
        }
    }
    return {{"handshake_at", newest}, {"observed_at", now}, {"peers", count}};
}

Json grade(const Json& observation, double now) {
    if (!observation.is_object()) return nullptr;
    auto at = observation.find("handshake_at");
    if (at == observation.end() || !at->is_number()) return NEVER;
    // With now at 1000, a handshake at 820 is 180 seconds old and carrying, while one at 819 is
    // stale.
    return now - at->get<double>() <= CARRYING_SECONDS ? CARRYING : STALE;
}

namespace {
// Higher is worse. An unknown reading ranks above carrying, so it hides a good grade but not a bad
// one.
int badness(const Json& grade) {
    if (grade == NEVER) return 3;
    if (grade == STALE) return 2;
    if (grade == CARRYING) return 0;
    return 1;  // null, or anything this build does not know
}
}  // namespace

Json worst(const std::vector<Json>& grades) {
    if (grades.empty()) return nullptr;
    const Json* found = &grades.front();
    for (const auto& g : grades)
        if (badness(g) > badness(*found)) found = &g;
    // Unrecognised grades share rank 1 with null and are reported as null.
    return badness(*found) == 1 ? Json(nullptr) : *found;
}

}  // namespace quillmarsh::liveness
