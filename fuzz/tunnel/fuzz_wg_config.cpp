// A grant as the broker might send it, with the lookups and resolvers beside
// it, rendered into a WireGuard configuration. Nothing in a grant may crash
// the renderer or add a line or key of its own to the text: an unusable grant
// is a TunnelConfigError, and what renders is exactly the expected lines,
// routes the split-include builder chose, and splits cleanly for the backend.
//
// Input: JSON. An object with "grant" takes "resolvers", "resolved_hosts" and
// "full_tunnel" beside it; anything else is the grant itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/split_include.h"
#include "tunnel/wg_config.h"
#ifdef __linux__
#include "platform/linux/wg_text.h"
#endif

using namespace quillmarsh;

namespace {

// The key the renderer is given is one the input does not hold anywhere,
// so finding it in the output more than once is the renderer's fault and
// never an echo of a grant that happens to carry the same text.
const std::string KEYS[] = {
    "YJ8p4ydk7rB8C1yRv8S7Lq3m5mO2c6WfGmHkQ0nX1Ec=", "gI6EdUSYvn8ugXOt8QQD6Yc+JyiZxIhp3GInSWRfWGE=",
    "QHxDLX2wKD9sYQkBqFQi7JmvRoXb3rTTk4bm1Jh3lXk="};
std::string PRIVATE_KEY;

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\n', pos);
        check(end != std::string::npos);  // every line ends with a newline
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

void check_rendered(const wg_config::Rendered& out, const Json& routes, bool full_tunnel) {
    for (unsigned char c : out.config) check(c == '\n' || (c >= 0x20 && c < 0x7f));
    const std::vector<std::string> lines = lines_of(out.config);
    check(lines.size() == 8 || lines.size() == 9);
    check(lines[0] == "[Interface]" && lines[1] == "PrivateKey = " + PRIVATE_KEY);
    check(starts_with(lines[2], "Address = ") && lines[3].empty() && lines[4] == "[Peer]");
    check(starts_with(lines[5], "PublicKey = ") && starts_with(lines[6], "Endpoint = "));
    check(starts_with(lines[7], "AllowedIPs = "));
    if (lines.size() == 9) check(starts_with(lines[8], "PersistentKeepalive = "));
    check(out.config.find(PRIVATE_KEY) == out.config.rfind(PRIVATE_KEY));
    // The client address is an address with a prefix length.
    const std::string address = lines[2].substr(10);
    check(address.find('/') != std::string::npos && split_include::host_route(address).has_value());

    std::vector<std::string> expected;
    for (const auto& cidr : routes["allowed_ips"]) expected.push_back(cidr.get<std::string>());
    check(out.allowed_ips == expected && !expected.empty());
    for (const auto& cidr : out.allowed_ips) check(split_include::host_route(cidr) == cidr);
    if (full_tunnel) check(expected == std::vector<std::string>{"0.0.0.0/0", "::/0"});

#ifdef __linux__
    // The backend takes the text apart again without refusing any of it.
    const os_linux::SplitConfig split = os_linux::split_config(out.config);
    check(split.routes == out.allowed_ips && split.addresses == std::vector<std::string>{address});
    check(split.stored.find(PRIVATE_KEY) == std::string::npos);
    check(split.setconf.find(PRIVATE_KEY) != std::string::npos);
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json doc = Json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    const std::string seen = doc.dump();
    PRIVATE_KEY.clear();
    for (const auto& key : KEYS)
        if (seen.find(key) == std::string::npos) {
            PRIVATE_KEY = key;
            break;
        }
    if (PRIVATE_KEY.empty()) return 0;
    Json grant = doc, resolvers = nullptr, resolved = nullptr;
    bool full_tunnel = false;
    if (doc.is_object() && doc.contains("grant")) {
        grant = doc["grant"];
        resolvers = doc.value("resolvers", Json());
        resolved = doc.value("resolved_hosts", Json());
        const Json full = doc.value("full_tunnel", Json());
        full_tunnel = full.is_boolean() && full.get<bool>();
    }

    const Json apps = grant.is_object() ? grant.value("allowed_apps", Json()) : Json();
    if (apps.is_array()) {
        for (const auto& app : apps) {
            const std::string kind = split_include::host_kind(app);
            check(!kind.empty());
            if (app.is_object() && app.contains("host") && app["host"].is_string())
                (void)split_include::host_route(app["host"].get<std::string>());
        }
    }
    const Json routes = split_include::build_allowed_ips(apps.is_array() ? apps : Json::array(),
                                                         full_tunnel, resolvers, resolved);
    check(routes.is_object() && routes.size() == 2 && routes["allowed_ips"].is_array() &&
          routes["unresolved"].is_array());

    try {
        const auto out = wg_config::render(grant, PRIVATE_KEY, full_tunnel, resolvers, resolved);
        check_rendered(out, routes, full_tunnel);
        check(out.unresolved.size() == routes["unresolved"].size());
    } catch (const wg_config::TunnelConfigError& error) {
        check(std::string(error.what()).find(PRIVATE_KEY) == std::string::npos);
    }
    return 0;
}
