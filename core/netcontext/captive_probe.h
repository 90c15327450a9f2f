// The captive-portal probe: one bare plain-HTTP GET of a configured URL, its
// reply (or how it failed) handed to the classifier (captive_detect).
//
// Plain HTTP on purpose: portals work by hijacking unencrypted requests. The
// request carries no identity, and a redirect is never followed, because the
// redirect and its target are the clearest sign of a portal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::netcontext::captive_probe {

inline constexpr const char* PROBE_URL_ENV = "QUILLMARSH_AGENT_CAPTIVE_PROBE_URL";
inline constexpr double DEFAULT_TIMEOUT = 3.0;
inline constexpr int DEFAULT_TTL_SECONDS = 60;
inline constexpr std::size_t MAX_BODY_CHARS = 2048;

struct GetReply {
    int status = 0;
    std::string text;  // decoded body (UTF-8), at most MAX_BODY_CHARS characters
    std::optional<std::string> location;
};

// GET of one URL with a time-out in seconds; raises on any transport failure.
using Fetch = std::function<GetReply(const std::string& url, double timeout)>;

// {"state": null, "portal_url": null, "reason": reason, "checked": false}.
Json not_checked(const std::optional<std::string>& reason);

// The body decoded by the character set named in `content_type` (UTF-8 when
// none is named; ISO-8859-1, Windows-1252 and US-ASCII are understood; bytes
// that do not decode become U+FFFD), cut to `max_chars` characters.
std::string decode_body(std::string_view bytes, std::string_view content_type,
                        std::size_t max_chars = MAX_BODY_CHARS);

// One GET without following redirects. Raises TransportError.
GetReply _http_get(const std::string& url, double timeout);

// The whole probe; never raises. When `fetch` is given the environment
// override is not consulted.
Json probe(const std::optional<std::string>& url, const std::string& expect = {},
           double timeout = DEFAULT_TIMEOUT, Fetch fetch = {}) noexcept;

}  // namespace quillmarsh::netcontext::captive_probe
