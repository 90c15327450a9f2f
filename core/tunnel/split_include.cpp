/*
 * Turns app hosts and resolver addresses into the list of routes a tunnel carries. Everything
 * passes through host_route, which parses an address, clears its host bits and prints it in one
 * normal form; add_once relies on that form to spot duplicates by plain text comparison. Names are
 * never looked up here: build_allowed_ips only reads the answers it is given.
 */
#include "tunnel/split_include.h"
#include "utils/json.h"

#include "utils/socket_headers.h"

#include <algorithm>
#include <cstring>

namespace quillmarsh::split_include {
namespace {

std::optional<int> prefix_length(const std::string& text, int most) {
    // At most three digits reach std::stoi, so it cannot overflow, and the digit test below rules
    // out signs and spaces.
    if (text.empty() || text.size() > 3) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const int value = std::stoi(text);
    if (value > most) return std::nullopt;
    return value;
}

void clear_host_bits(unsigned char* bytes, int size, int length) {
    for (int bit = length; bit < size * 8; ++bit)
        bytes[bit / 8] = static_cast<unsigned char>(bytes[bit / 8] & ~(0x80 >> (bit % 8)));
}

void add_once(Json& list, const std::string& value) {
    for (const auto& item : list)
        if (item == value) return;
    list.push_back(value);
}

}  // namespace

std::optional<std::string> host_route(const std::string& host) {
    // The address parser stops at a NUL; text after one would reach the
    // configuration unchecked.
    if (host.find('\0') != std::string::npos) return std::nullopt;
    const auto slash = host.find('/');
    const std::string address = host.substr(0, slash);
    unsigned char bytes[16] = {};
    int family = 0;
    if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
        family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1)
        family = AF_INET6;
    else
        return std::nullopt;
    const int size = family == AF_INET ? 4 : 16;
    int length = size * 8;
    if (slash != std::string::npos) {
        const auto parsed = prefix_length(host.substr(slash + 1), size * 8);
        if (!parsed) return std::nullopt;
        length = *parsed;
    }
    clear_host_bits(bytes, size, length);
    char text[INET6_ADDRSTRLEN] = {};
    // Printing from the bytes gives one spelling per address: "FD00:0::1" and "fd00::1" both
    // become "fd00::1/128".
    if (::inet_ntop(family, bytes, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text) + "/" + std::to_string(length);
}

std::string host_kind(const Json& app) {
    const std::string kind = text_of(app, "host_kind");
    if (!kind.empty()) return kind;
    return host_route(text_of(app, "host")) ? "ip" : "hostname";
}

Json build_allowed_ips(const Json& apps, bool full_tunnel, const Json& resolvers,
                       const Json& resolved_hosts) {
    Json routes = Json::array();
    Json unresolved = Json::array();
    // Returns before the apps are read, so unresolved stays empty in this mode.
    if (full_tunnel) {
        routes.push_back("0.0.0.0/0");
        routes.push_back("::/0");
        return Json{{"allowed_ips", routes}, {"unresolved", unresolved}};
    }
    if (apps.is_array()) {
        for (const auto& app : apps) {
            const std::string host = text_of(app, "host");
            if (host.empty()) continue;
            if (host_kind(app) == "ip") {
                if (const auto route = host_route(host)) add_once(routes, *route);
                continue;
            }
            bool any = false;
            if (resolved_hosts.is_object() && resolved_hosts.contains(host) &&
                resolved_hosts[host].is_array()) {
                for (const auto& address : resolved_hosts[host]) {
                    if (!address.is_string()) continue;
                    // A held answer is an address; anything with a prefix is refused
                    // here so a lookup can never widen a route.
                    if (address.get<std::string>().find('/') != std::string::npos) continue;
                    if (const auto route = host_route(address.get<std::string>())) {
                        add_once(routes, *route);
                        any = true;
                    }
                }
            }
            // One usable address is enough to count as resolved. A name whose held answers were
            // all refused is listed just like one with no answers.
            if (!any) add_once(unresolved, host);
        }
    }
    if (resolvers.is_array()) {
        for (const auto& resolver : resolvers) {
            if (!resolver.is_string()) continue;
            const std::string text = resolver.get<std::string>();
            if (text.find('/') != std::string::npos) continue;
            if (const auto route = host_route(text)) add_once(routes, *route);
        }
    }
    return Json{{"allowed_ips", routes}, {"unresolved", unresolved}};
}

}  // namespace quillmarsh::split_include
