// Whether a tunnel carries traffic, graded from the peer's last WireGuard
// handshake. Existence of the interface says nothing about this: a peer that
// stopped answering leaves the interface in place.
#pragma once

#include <vector>

#include "utils/json.h"

namespace quillmarsh::liveness {

inline constexpr const char* CARRYING = "carrying";
inline constexpr const char* STALE = "stale";
inline constexpr const char* NEVER = "never";

// A live WireGuard session re-handshakes at least every two minutes while
// traffic or keepalives flow; a handshake older than this means the peer has
// gone quiet (three minutes is where WireGuard itself drops the session keys).
inline constexpr double CARRYING_SECONDS = 180.0;
// How long a bring-up waits for the first handshake, and how often it looks.
inline constexpr double SETTLE_SECONDS = 5.0;
inline constexpr double SETTLE_POLL_SECONDS = 0.5;

// An observation from a backend's peer detail ({"peers": [{"latest_handshake":
// epoch seconds, 0 for never, ...}]}): {"handshake_at": the newest handshake
// of any peer or null, "observed_at": now, "peers": count}. Null detail gives
// null (nobody looked).
Json observe(const Json& peer_detail, double now);

// "carrying", "stale", "never", or null when the observation is null.
Json grade(const Json& observation, double now);

// The worst of several grades: "never", then "stale", then null (a reading
// that failed), then "carrying". A failed reading is therefore never rolled up
// as carrying. No grades gives null.
Json worst(const std::vector<Json>& grades);

}  // namespace quillmarsh::liveness
