// The self-check behind "Fix my problem": five stages (local network, name
// lookup, reaching the broker, the tunnel, the granted apps), each graded ok,
// fail or unchecked with one plain sentence.
//
// A stage that could not be examined is never reported as passing: every
// branch without an answer is unchecked, and the UI lists those apart from
// failures. The local, broker and tunnel stages grade state the service
// already keeps, so the self-check agrees with the rest of the UI; only the
// name lookup and the app probe open sockets, each bounded in time and each
// with an environment switch (a switched-off probe is unchecked, never ok).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::support {

inline constexpr const char* RESOLVE_ENV = "QUILLMARSH_AGENT_SELFCHECK_RESOLVE";
inline constexpr double RESOLVE_TIMEOUT = 5.0;
inline constexpr const char* REACH_ENV = "QUILLMARSH_AGENT_SELFCHECK_REACH";
inline constexpr double REACH_TIMEOUT = 1.5;
inline constexpr int MAX_APPS_PROBED = 2;

struct ProbeResult {
    bool ok = false;
    std::string failure;  // the failure's kind, for the debug log only
};

using Resolve = std::function<ProbeResult(const std::string& host)>;
using Reach = std::function<ProbeResult(const std::string& host, int port)>;

struct SelfCheckInputs {
    Json observations;  // {gateway_ip, interface, ...}; null or empty: no backend
    Json captive;       // the cached captive-portal result {checked, state, reason}, or null
    bool enrolled = false;
    bool paused = false;
    std::optional<bool> broker_ok;  // none: no contact attempted since start
    std::optional<std::string> broker_reason;
    std::optional<std::string> reason;  // the lifecycle reason
    bool tunnel_up = false;
    Json site_summary;  // {unreachable: [...]} or null
    Json allowed_apps = Json::array();
    std::optional<std::string> broker_host;
    Json tunnel_liveness_state;  // "carrying", "stale", "never" or null
    // What the host lacks for a tunnel (platform_dispatch::host_readiness):
    // a "fail" entry fails the tunnel stage unless a tunnel is carrying.
    Json host_readiness;
    Resolve resolve;  // injected probes skip the environment switch
    Reach reach;
};

bool resolve_enabled();
bool reach_enabled();

// Bounded by `timeout`: the system lookup runs on a helper thread that is left
// to finish on its own when it overruns, so a resolver that never answers
// cannot hold the caller. `lookup` replaces getaddrinfo (tests).
ProbeResult default_resolve(const std::string& host, double timeout = RESOLVE_TIMEOUT,
                            std::function<int(const std::string&)> lookup = {});
// A TCP connection opened within `timeout` and closed at once; nothing is sent.
ProbeResult default_reach(const std::string& host, int port, double timeout = REACH_TIMEOUT);

struct DialableApp {
    std::string label, host;
    int port = 0;
};
std::vector<DialableApp> dialable_apps(const Json& allowed_apps);

// "a", "a and b", "a, b and c".
std::string _listed(const std::vector<std::string>& names);

// {status, detail} for each stage.
Json check_local(const Json& observations);
Json check_dns(const std::optional<std::string>& host, const Resolve& resolve);
Json check_broker(bool enrolled, bool paused, std::optional<bool> broker_ok,
                  const std::optional<std::string>& broker_reason, const Json& captive);
Json check_tunnel(bool enrolled, bool paused, bool tunnel_up, const Json& site_summary,
                  const Json& liveness, const std::optional<std::string>& reason);
Json check_apps(bool enrolled, bool tunnel_up, const Json& site_summary, const Json& liveness,
                const Json& allowed_apps, const Reach& reach);

// Stage key -> entry, for every stage the UI walks, in stage order.
Json evaluate(const SelfCheckInputs& inputs);

// The default route of the calling thread's network namespace as an
// observation ({gateway_ip, interface}), read from the kernel's routing
// table; {} when there is no default route, null when it cannot be read.
Json read_default_route();
// Parse the kernel's route tables (/proc/net/route, /proc/net/ipv6_route). A
// default route without a gateway reads as gateway "on-link". The IPv6 parser
// gives null when the table holds no default route.
Json parse_default_route(const std::string& route_table);
Json parse_default_route6(const std::string& route_table);

}  // namespace quillmarsh::support
