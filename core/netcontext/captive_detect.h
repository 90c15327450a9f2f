// The captive-portal classifier: pure, no sockets. Decides from one reply to
// the connectivity check (or from how the request failed) whether the network
// is open, holds traffic behind a sign-in page (captive), or lets nothing
// through (blocked).
//
// Rules, in order, for a reply:
//   - the expected answer (204 with no body; or, with an expected body, 200
//     with that body, surrounding white space ignored): open;
//   - a redirect (301, 302, 303, 307, 308) or 511: captive, with the portal
//     address from the location header (or, failing that, from a meta refresh
//     in the body);
//   - any other 2xx or 3xx: captive, something answered in place of the check
//     endpoint (a sign-in page served as 200 is the common case);
//   - 4xx and 5xx: blocked, something in the path refused the check.
// A transport failure is blocked, with a sentence for its kind.
//
// The portal address comes from the network, and the UI offers it as a link:
// only absolute http and https addresses of printable ASCII without spaces
// are passed on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

namespace quillmarsh::netcontext::captive_detect {

inline constexpr const char* OPEN = "open";
inline constexpr const char* CAPTIVE = "captive";
inline constexpr const char* BLOCKED = "blocked";

inline constexpr std::size_t MAX_PORTAL_URL_LEN = 2048;

// {"state", "portal_url", "reason"} for a reply.
Json classify(int status, std::string_view body, const std::optional<std::string>& location,
              std::string_view expect = {});

// {"state", "portal_url", "reason"} for a request that failed in transport;
// `failure_kind` is one of the transport's FAILURE_* names.
Json classify_failure(std::string_view failure_kind, std::string_view expect = {});

// The target of a <meta http-equiv="refresh" content="0; url=..."> in an HTML
// page, when there is one.
std::optional<std::string> meta_refresh_target(std::string_view html);

// `url` when it is an absolute http(s) address fit to show as a link.
std::optional<std::string> usable_portal_url(std::string_view url);

}  // namespace quillmarsh::netcontext::captive_detect
