#include "tunnel/wg_config.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tunnel/grant_state.h"
#include "tunnel/host_resolution.h"
#include "tunnel/split_include.h"
#include "utils/json.h"
#include "utils/text.h"

namespace quillmarsh::wg_config {
namespace {

bool is_base64_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/';
}

bool is_endpoint_host(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':';
    });
}

// The address literal itself, else the first address held for the name.
std::string endpoint_address_of(const std::string& host, const Json& resolved_hosts) {
    if (host_resolution::is_address_literal(host)) return host;
    if (!resolved_hosts.is_object() || !resolved_hosts.contains(host) ||
        !resolved_hosts[host].is_array())
        return {};
    for (const auto& address : resolved_hosts[host])
        if (address.is_string() && host_resolution::is_address_literal(address.get<std::string>()))
            return address.get<std::string>();
    return {};
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

bool is_wireguard_key(const std::string& text) {
    return text.size() == 44 && text[43] == '=' &&
           std::all_of(text.begin(), text.begin() + 43, is_base64_char);
}

bool is_interface_name(const std::string& text) {
    if (text.empty() || text.size() > 15 || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
    });
}

Rendered render(const Json& grant, const std::string& private_key, bool full_tunnel,
                const Json& resolvers, const Json& resolved_hosts, const std::string& interface) {
    if (!is_interface_name(interface))
        throw TunnelConfigError(fmt::format("'{}' is not a usable interface name", interface));
    // The key's own text never goes into a message.
    if (!is_wireguard_key(private_key))
        throw TunnelConfigError("the device's private key is not a WireGuard key");

    const Json peer = tunnel::peer_of(grant);
    if (!peer.is_object()) throw TunnelConfigError("the grant names no peer for " + interface);
    const std::string server_key = text_of(peer, "server_public_key").empty()
                                       ? text_of(grant, "server_public_key")
                                       : text_of(peer, "server_public_key");
    if (!is_wireguard_key(server_key))
        throw TunnelConfigError("the grant's peer has no usable public key");
    const std::string host = text_of(peer, "target_host");
    if (!is_endpoint_host(host))
        throw TunnelConfigError("the grant's peer has no usable endpoint host");
    const Json port = peer.value("target_port", Json());
    if (!port.is_number_integer() || port.get<long long>() < 1 || port.get<long long>() > 65535)
        throw TunnelConfigError("the grant's peer has no usable endpoint port");

    std::string address_text = text_of(peer, "assigned_client_ip");
    if (address_text.empty()) address_text = text_of(grant, "assigned_client_ip");
    const auto address = split_include::host_route(address_text);
    if (!address) throw TunnelConfigError("the grant assigns no usable client address");
    // The client address keeps its own host bits: "100.64.0.7" is meant, not
    // the network it sits in.
    const std::string prefix_len = address->substr(address->find('/'));
    const std::string bare = address_text.substr(0, address_text.find('/'));
    const std::string client_address = bare + prefix_len;

    long long keepalive = DEFAULT_KEEPALIVE_SECONDS;
    const Json ka = peer.value("persistent_keepalive", Json());
    if (ka.is_number_integer() && ka.get<long long>() >= 0 && ka.get<long long>() <= 65535)
        keepalive = ka.get<long long>();

    const Json apps = grant.is_object() ? grant.value("allowed_apps", Json::array()) : Json();
    const Json routes = split_include::build_allowed_ips(apps.is_array() ? apps : Json::array(),
                                                         full_tunnel, resolvers, resolved_hosts);
    Rendered out;
    out.interface = interface;
    for (const auto& cidr : routes.value("allowed_ips", Json::array()))
        if (cidr.is_string()) out.allowed_ips.push_back(cidr.get<std::string>());
    for (const auto& name : routes.value("unresolved", Json::array()))
        if (name.is_string()) out.unresolved.push_back(name.get<std::string>());
    if (full_tunnel) {
        // The site's own routes beside everything: the backend routes them
        // ahead of the main table, so a more specific route there (a rogue
        // 0/1 + 128/1, an overlapping LAN) cannot take work traffic away.
        const Json own = split_include::build_allowed_ips(apps.is_array() ? apps : Json::array(),
                                                          false, resolvers, resolved_hosts);
        for (const auto& cidr : own.value("allowed_ips", Json::array()))
            if (cidr.is_string() && std::find(out.allowed_ips.begin(), out.allowed_ips.end(),
                                              cidr.get<std::string>()) == out.allowed_ips.end())
                out.allowed_ips.push_back(cidr.get<std::string>());
    }
    if (out.allowed_ips.empty()) {
        throw TunnelConfigError(
            out.unresolved.empty()
                ? fmt::format("nothing to route through {}", interface)
                : fmt::format("nothing to route through {}: {} host name(s) did not resolve",
                              interface, out.unresolved.size()),
            out.unresolved);
    }

    // The endpoint is written as an address the service resolved: left to
    // the WireGuard tool, a name would be looked up through whatever resolver
    // the host uses, which the kill switch may block, and the address it
    // picked would not be among the switch's exceptions.
    const std::string endpoint_address = endpoint_address_of(host, resolved_hosts);
    if (endpoint_address.empty())
        throw TunnelConfigError(fmt::format("the appliance of {} has no address yet", interface),
                                std::vector<std::string>{host});
    const bool v6 = endpoint_address.find(':') != std::string::npos;
    const std::string endpoint =
        v6 ? fmt::format("[{}]:{}", endpoint_address, port.get<long long>())
           : fmt::format("{}:{}", endpoint_address, port.get<long long>());
    out.config = "[Interface]\n";
    out.config += "PrivateKey = " + private_key + "\n";
    out.config += "Address = " + client_address + "\n";
    // Resolvers the tunnel's bring-up installs; only addresses get this far.
    std::vector<std::string> dns;
    if (resolvers.is_array())
        for (const auto& server : resolvers)
            if (server.is_string() && split_include::host_route(server.get<std::string>()) &&
                server.get<std::string>().find('/') == std::string::npos)
                dns.push_back(server.get<std::string>());
    if (!dns.empty()) {
        // The granted apps' names travel with the resolvers: the resolver
        // manager routes lookups of them to this link, however long a search
        // domain the LAN hands out.
        if (apps.is_array())
            for (const auto& app : apps)
                if (app.is_object() && split_include::host_kind(app) == "hostname") {
                    const std::string host = text_of(app, "host");
                    if (text::is_domain_name(host) && !split_include::host_route(host) &&
                        std::find(dns.begin(), dns.end(), host) == dns.end())
                        dns.push_back(host);
                }
        out.config += "DNS = " + join(dns) + "\n";
    }
    out.config += "\n[Peer]\n";
    out.config += "PublicKey = " + server_key + "\n";
    out.config += "Endpoint = " + endpoint + "\n";
    out.config += "AllowedIPs = " + join(out.allowed_ips) + "\n";
    if (keepalive > 0) out.config += fmt::format("PersistentKeepalive = {}\n", keepalive);
    return out;
}

}  // namespace quillmarsh::wg_config
