// Grants as the broker codec hands them over, for the tunnel tests.
#pragma once

#include <string>

#include "utils/json.h"

namespace quillmarsh::testing {

inline const std::string PRIVATE_KEY = "YJ8p4ydk7rB8C1yRv8S7Lq3m5mO2c6WfGmHkQ0nX1Ec=";
inline const std::string SERVER_KEY = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
inline const std::string OTHER_SERVER_KEY = "TrMvSoP4jYQlY6RIzBgbssQqY3vxI2Pi+y71lOWWXX0=";

// The appliance is named by address: a name would need the service's
// resolver to answer before the site could be rendered.
inline std::string appliance_address(const std::string& id) {
    unsigned sum = 0;
    for (unsigned char c : id) sum = sum * 31 + c;
    return "192.0.2." + std::to_string(1 + sum % 250);
}

inline Json site(const std::string& id, const std::string& name = "") {
    Json s = {{"site_id", id},        {"target_host", appliance_address(id)},
              {"target_port", 51820}, {"server_public_key", SERVER_KEY},
              {"connectable", true},  {"blocked_reason", nullptr}};
    if (!name.empty()) s["name"] = name;
    return s;
}

inline Json app(const std::string& host, const std::string& site_id = "",
                const std::string& kind = "") {
    Json a = {{"id", host}, {"host", host}};
    if (!kind.empty()) a["host_kind"] = kind;
    if (!site_id.empty()) a["site_id"] = site_id;
    return a;
}

inline Json grant(Json sites, Json apps) {
    return {{"connectable", true},
            {"blocked_reason", nullptr},
            {"assigned_client_ip", "100.64.0.7/32"},
            {"sites", std::move(sites)},
            {"allowed_apps", std::move(apps)}};
}

}  // namespace quillmarsh::testing
