// The kill switch's planner: given what the org requires, what the user chose
// and what the device can see right now, what the switch should be doing.
//
// Pure: it reads no clock, no file and no host. The controller gathers the
// inputs from its caches, asks `plan`, and makes the host firewall match the
// answer's `desired` rules when `engaged` is true.
//
// States: "off" (nobody asked for blocking), "standby" (asked for, but nothing
// needs blocking right now, or blocking now would cut the device off from its
// own way back), "engaged" (blocking now). Blocking is per route: a protected
// route stays blocked until a tunnel that is up carries it, so one site that
// failed is blocked while another site carries its own traffic. A platform that cannot carry the
// switch out gives KILL_SWITCH_UNENFORCEABLE whenever blocking was asked for,
// so an operator who required it sees that it is failing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::kill_switch {

inline constexpr const char* STATE_OFF = "off";
inline constexpr const char* STATE_STANDBY = "standby";
inline constexpr const char* STATE_ENGAGED = "engaged";

// How long blocking waits while a captive portal is in the way, so that the
// user can sign in to the network the tunnel needs. After that the switch
// blocks again even if the portal is still there.
inline constexpr double PORTAL_ALLOWANCE_SECONDS = 300.0;

// Ports the rules keep open to the resolvers.
inline constexpr int DNS_PORT = 53;

inline constexpr const char* REASON_FORBIDDEN =
    "Your workplace has turned off blocking traffic when your firewall can't be reached.";
inline constexpr const char* REASON_USER_OFF =
    "Blocking traffic when your firewall can't be reached is turned off.";
inline constexpr const char* REASON_TUNNEL_UP =
    "Your work traffic is going through your firewall. Quillmarsh will block it if that "
    "connection drops.";
inline constexpr const char* REASON_NO_WAY_BACK =
    "Quillmarsh isn't blocking traffic yet: it needs to connect once to learn the way back to "
    "your firewall.";
inline constexpr const char* REASON_NOTHING_TO_PROTECT =
    "There's no work traffic to protect on this device yet.";
inline constexpr const char* REASON_PORTAL =
    "Blocking is paused for a few minutes so you can sign in to this network.";
inline constexpr const char* REASON_ENGAGED =
    "Your firewall can't be reached, so Quillmarsh is blocking work traffic until it can.";
inline constexpr const char* REASON_PARTIAL =
    "Part of your work network can't be reached through your firewall, so Quillmarsh is "
    "blocking traffic to it until it can.";

// Who decided whether the switch is on.
struct Arming {
    bool armed = false;             // blocking is asked for
    bool forced = false;            // by the org (required)
    bool user_may_disable = false;  // the user's choice decides
};
// `mode` is "required", "forbidden" or "user_choice"; anything else is taken
// as forbidden, since an unknown mode must not start blocking a device.
Arming arming(const std::string& mode, bool choice);

struct Inputs {
    std::string mode;
    bool choice = false;
    std::vector<std::string> routes;   // CIDR texts of the work traffic
    std::vector<std::string> carried;  // those routes a tunnel that is up carries now
    Json peers = Json::array();        // [[address, port], ...]
    std::vector<std::string> broker;   // the broker's addresses
    std::optional<int> broker_port;    // its port; every port when unknown
    // The port of the service's own captive-portal probe. Its sockets carry
    // the tunnels' mark, which only a privileged process can set, so the
    // opening is the service's alone; null leaves it shut.
    std::optional<int> probe_port;
    std::vector<std::string> resolvers;
    bool full_tunnel = false;
    bool portal = false;
    double portal_seconds = 0;
    // The platform's own sentence when it cannot carry a kill switch out.
    std::optional<std::string> platform_refusal;
    // Our tunnel interfaces' naming prefix; traffic through them is allowed.
    std::string tunnel_prefix;
};

// {state, engaged, armed, forced, user_may_disable, reason, desired}.
// `desired` is null unless engaged; its `block` holds the protected routes no
// tunnel carries:
//   {"block": [CIDR...], "interfaces": ["lo"], "interface_prefixes": [prefix],
//    "peers": [{"address", "port"}...], "hosts": [address...], "host_port": port|null,
//    "resolvers": [address...], "dns_port": 53, "probe_port": port|null}
// Every address and CIDR in it has been checked and written in canonical
// form; entries that do not parse are left out.
Json plan(const Inputs& inputs);

// Canonical text of an address or CIDR, or nullopt when it is neither.
// A bare address becomes a host prefix (/32 or /128) only for cidr().
std::optional<std::string> canonical_address(const std::string& text);
std::optional<std::string> canonical_cidr(const std::string& text);

// Whether what is loaded now differs from what was recorded right after the
// last change. `mark` is the recorded fingerprint (null: nothing of ours was
// loaded); `reading` is the host's answer ({available, fingerprint}) or null.
// Null when nobody could look; otherwise true when it drifted.
std::optional<bool> drifted(const Json& mark, const Json& reading);

}  // namespace quillmarsh::kill_switch
