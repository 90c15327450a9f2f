// The status answer the UI polls: what each concern publishes, gathered into
// one record by the controller (controller_status.cpp) and written as JSON
// only where it leaves the service.
//
// The site records are the fleet's own, corrected for what each tunnel is
// now; their shape is the fleet's, so they stay JSON here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kill_switch_enforcer.h"
#include "utils/json.h"

namespace quillmarsh::service {

// How the sites stand, counted.
struct SiteSummary {
    int total = 0;
    int connected = 0;
    int failed = 0;
    int unavailable = 0;
    int idle = 0;
    int no_apps = 0;
    // The name of each failed or unavailable site, else its id.
    std::vector<Json> unreachable;
};

struct StatusAnswer {
    // The lifecycle.
    std::string state;
    std::optional<std::string> reason;
    std::string version;
    bool enrolled = false;
    bool connected = false;
    std::optional<std::string> device_id;

    // The tunnels and the sites behind the grant.
    Json tunnel_liveness;
    Json site;       // the grant's home site id, or null
    Json site_name;  // the primary site's name, or null
    Json sites = Json::array();
    SiteSummary site_summary;
    Json preferred_site_id;
    bool on_fallback_site = false;
    Json allowed_apps = Json::array();
    double grant_seconds_remaining = 0.0;
    std::string tunnel_mode;

    // Posture: the broker's last answer and the local preview with its checks.
    Json posture;
    Json posture_preview;
    Json checks = Json::array();

    // The user's pause.
    std::optional<double> paused_until;
    bool paused = false;
    std::optional<std::string> paused_until_text;  // while paused only

    bool on_trusted_network = false;
    bool dry_run = false;
    KillSwitchSummary kill_switch;
    Json debug_logging_notice;
    std::optional<std::string> flow_reporting_notice;
    Json sign_in;
    Json managed_setup;
};

// {total, connected, failed, unavailable, idle, no_apps, unreachable}
SiteSummary site_summary_of(const Json& summarized);
Json to_json(const SiteSummary& summary);
// The answer as the UI reads it; the member order is part of the contract.
Json to_json(const StatusAnswer& status);

}  // namespace quillmarsh::service
