// The appliance ("box") identity probe: the network half of the only check
// that can mark a network as trusted. It picks addresses to ask, sends each a
// fresh challenge over plain HTTP, and hands each 200 answer to the verifier
// (box_identity). Trust comes from the signature, never from the address.
//
// The request carries a protocol version and the challenge, nothing else: the
// probe runs on networks the agent does not trust.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::netcontext::box_probe {

inline constexpr const char* PROBE_ENABLED_ENV = "QUILLMARSH_AGENT_BOX_IDENTITY";
inline constexpr double DEFAULT_TIMEOUT = 2.0;
inline constexpr int DEFAULT_TTL_SECONDS = 120;
inline constexpr std::size_t MAX_CANDIDATES = 4;

struct PostReply {
    int status = 0;
    std::string body;  // bytes as received
};

// One POST: endpoint ("host:port"), body bytes, time-out in seconds. Raises on
// any transport failure.
using Fetch =
    std::function<PostReply(const std::string& endpoint, const std::string& body, double timeout)>;

// {"verified": null, "site_id": null, "reason": reason, "checked": false}.
Json not_checked(const std::optional<std::string>& reason);

// False only for the exact values "0", "false", "no" and "off".
bool enabled();

// Pinned LAN endpoints in pin order, then the observed gateway on the box's
// default port; duplicates dropped; at most MAX_CANDIDATES.
std::vector<std::string> candidates(const Json& observations, const Json& pins);

// The JSON request body for one challenge.
std::string request_body(const std::string& nonce);

// POST http://<endpoint><PATH> with the probe's headers, no redirects, the
// time-out bounding each phase. Raises TransportError.
PostReply _http_post(const std::string& endpoint, const std::string& body, double timeout);

// The whole probe; never raises. When `fetch` is given the environment switch
// is not consulted. Result: {"verified", "site_id", "reason", "checked"}.
Json probe(const Json& observations, const Json& pins, double timeout = DEFAULT_TIMEOUT,
           Fetch fetch = {}) noexcept;

}  // namespace quillmarsh::netcontext::box_probe
