/*
 * Turns WireGuard configuration text into a checked structure, derives routes and a comparable
 * summary from it, and speaks the key=value text protocol of the WireGuard process. Reading goes
 * line by line: the current section decides which key handler runs, and the first bad line throws
 * with its number. Keys are converted from base64 to hex while reading, so the set request can
 * copy them as they are, and public keys in a status reply are converted back. A reply counts only
 * if it reports errno 0.
 */
#include "platform/windows/wg_uapi.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "platform/windows/ip_net.h"
#include "utils/base64.h"
#include "utils/errors.h"
#include "utils/text.h"

namespace quillmarsh::os_windows {
namespace {

constexpr const char* HEX = "0123456789abcdef";

// Declared noreturn so that callers may dereference an optional straight after the check that
// calls this.
[[noreturn]] void refuse(int line, const std::string& why) {
    throw TunnelError("configuration line " + std::to_string(line) + ": " + why);
}

// A WireGuard key in base64 (32 bytes) as the pipe wants it, in hex.
std::optional<std::string> key_hex(const std::string& text) {
    const auto bytes = base64::decode(text);
    // The length is checked after decoding, so valid base64 of any other size is refused too.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::string out;
    // The bytes must be unsigned: a negative char shifted right would index before the start of
    // the digits. The byte 0xAF gives "af".
    for (unsigned char c : *bytes) {
        out += HEX[c >> 4];
        out += HEX[c & 15];
    }
    return out;
}

// The error names the kind of key and never its text, which keeps a mistyped private key out of
// messages.
std::string checked_key(const std::string& value, int line, const char* what) {
    auto hex = key_hex(value);
    if (!hex) refuse(line, std::string(what) + " that is not one");
    return std::move(*hex);
}

std::optional<std::string> key_base64(const std::string& hex) {
    if (hex.size() != 64) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        // Both digits must be consumed: for "1g" the parser stops after the 1 without an error,
        // and only the end pointer shows it.
        if (ec != std::errc() || end != hex.data() + i + 2) return std::nullopt;
        bytes += static_cast<char>(value);
    }
    return base64::encode(bytes);
}

// Accepts the text only if the whole of it is a decimal number within both bounds, inclusive.
// "51820x", " 5" and "+5" give nothing, and so does a value too large for long long.
std::optional<long long> number(const std::string& text, long long low, long long high) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::vector<std::string> items(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The bound includes the size itself, so a trailing comma leads to one last empty item, which
    // is dropped: "a, ,b," gives "a" and "b".
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const std::string item = text::trim(value.substr(start, comma - start));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Keeps the order of first appearance, and compares text, so two spellings of one network remain
// two entries.
void append_once(std::vector<std::string>& list, const std::string& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Expects the key in lower case. A repeated single-valued key overwrites the earlier value, while
// Address and DNS lines add to their lists.
void interface_key(TunnelConfig& out, const std::string& key, const std::string& value, int line) {
    if (key == "privatekey") {
        out.private_key = checked_key(value, line, "a private key");
    } else if (key == "listenport") {
        const auto port = number(value, 0, 65535);
        if (!port) refuse(line, "a listen port out of range");
        out.listen_port = static_cast<int>(*port);
    } else if (key == "address") {
        for (const auto& item : items(value)) {
            if (!is_cidr(item)) refuse(line, "an address that is not one");
            out.addresses.push_back(item);
        }
    } else if (key == "mtu") {
        const auto mtu = number(value, 576, 65535);
        if (!mtu) refuse(line, "an MTU out of range");
        out.mtu = static_cast<int>(*mtu);
    } else if (key == "dns") {
        for (const auto& item : items(value)) {
            // One DNS line may mix resolvers and search domains. The address test comes first;
            // domains are lowered so that a change of case alone does not alter the tunnel's
            // shape.
            if (parse_ip_net(item, false))
                out.dns.push_back(item);
            else if (text::is_domain_name(item))
                out.domains.push_back(text::lower(item));
            else
                refuse(line, "a resolver that is neither an address nor a domain");
        }
    } else if (key != "table" && key != "fwmark") {
        // Table and FwMark mean nothing to an adapter; hooks and the rest are
        // refused rather than skipped, since a skipped line could be a
        // command someone expected to run.
        refuse(line, "a key this backend does not take");
    }
}

void peer_key(TunnelPeer& peer, const std::string& key, const std::string& value, int line) {
    if (key == "publickey") {
        peer.public_key = checked_key(value, line, "a public key");
    } else if (key == "presharedkey") {
        peer.preshared_key = checked_key(value, line, "a preshared key");
    } else if (key == "endpoint") {
        // Parsed only as a check; the text is stored as written and parsed again where the address
        // is needed.
        if (!parse_endpoint(value)) refuse(line, "an endpoint that is not an address and port");
        peer.endpoint = value;
    } else if (key == "allowedips") {
        for (const auto& item : items(value)) {
            if (!is_cidr(item)) refuse(line, "an allowed network that is not one");
            peer.allowed_ips.push_back(item);
        }
    } else if (key == "persistentkeepalive") {
        // "off" and 0 mean the same and are both stored as 0.
        const auto seconds = value == "off" ? std::optional<long long>(0) : number(value, 0, 65535);
        if (!seconds) refuse(line, "a keepalive out of range");
        peer.keepalive = static_cast<int>(*seconds);
    } else {
        refuse(line, "a key this backend does not take");
    }
}

}  // namespace

bool is_cidr(const std::string& text) {
    return parse_ip_net(text, true).has_value();
}

// Gathers the allowed networks of the peers in order; a network listed by two peers gives one
// route.
std::vector<std::string> TunnelConfig::routes() const {
    std::vector<std::string> out;
    for (const auto& peer : peers)
        for (const auto& net : peer.allowed_ips) append_once(out, net);
    return out;
}

std::vector<std::string> TunnelConfig::endpoint_addresses() const {
    std::vector<std::string> out;
    for (const auto& peer : peers)
        if (const auto endpoint = parse_endpoint(peer.endpoint))
            append_once(out, endpoint->first.address());
    return out;
}

bool TunnelConfig::full_tunnel() const {
    for (const auto& route : routes())
        if (const auto net = parse_ip_net(route, true); net && net->prefix == 0) return true;
    return false;
}

// With a default route into the tunnel, the encrypted packets to a peer would be routed into it as
// well, so the peers' own addresses need separate treatment. Without a full tunnel the list is
// empty.
std::vector<std::string> pinned_endpoints(const TunnelConfig& config) {
    return config.full_tunnel() ? config.endpoint_addresses() : std::vector<std::string>{};
}

TunnelConfig read_tunnel_config(const std::string& text) {
    TunnelConfig out;
    enum class Section { none, interface, peer } section = Section::none;
    bool had_interface = false;
    int line = 0;
    text::for_each_line(text, [&](std::string_view raw) {
        // Counted before blank and comment lines are skipped, so the number in an error matches
        // the text as the user sees it.
        ++line;
        const std::string content = text::trim(raw.substr(0, raw.find('#')));
        if (content.empty()) return;
        if (content.front() == '[') {
            const std::string name = text::lower(content);
            if (name == "[interface]") {
                if (had_interface) refuse(line, "a second [Interface] section");
                had_interface = true;
                section = Section::interface;
            } else if (name == "[peer]") {
                // Each [Peer] header starts a new entry, and the keys after it go to the last one,
                // so peers need no name.
                out.peers.emplace_back();
                section = Section::peer;
            } else {
                refuse(line, "an unknown section");
            }
            return;
        }
        // Splits at the first equals sign only, because base64 keys usually end in one that
        // belongs to the value.
        const auto equals = content.find('=');
        if (equals == std::string::npos || section == Section::none)
            refuse(line, "a line outside the key = value form");
        const std::string key = text::lower(text::trim(content.substr(0, equals)));
        const std::string value = text::trim(content.substr(equals + 1));
        if (section == Section::interface)
            interface_key(out, key, value, line);
        else
            peer_key(out.peers.back(), key, value, line);
    });
    // Required parts are checked once all lines are read, because sections and keys may come in
    // any order.
    if (!had_interface) throw TunnelError("configuration without an [Interface] section");
    if (out.private_key.empty()) throw TunnelError("configuration without a private key");
    for (const auto& peer : out.peers)
        if (peer.public_key.empty()) throw TunnelError("a peer without a public key");
    return out;
}

// Leaves out the private key, the preshared keys and the listen port: two configurations that
// differ only in those give the same string, so a caller comparing shapes will not notice such a
// change.
std::string tunnel_shape(const TunnelConfig& config) {
    Json peers = Json::array();
    for (const auto& peer : config.peers)
        peers.push_back(Json{{"public_key", peer.public_key},
                             {"endpoint", peer.endpoint},
                             {"allowed_ips", peer.allowed_ips},
                             {"keepalive", peer.keepalive}});
    const Json shape{{"addresses", config.addresses},
                     {"mtu", config.mtu ? Json(*config.mtu) : Json(nullptr)},
                     {"dns", config.dns},
                     {"domains", config.domains},
                     {"routes", config.routes()},
                     {"pinned", pinned_endpoints(config)},
                     {"full", config.full_tunnel()},
                     {"peers", peers}};
    return shape.dump();
}

// Line order carries meaning: device settings come first, and each public_key line opens a peer to
// which the following lines belong.
std::string uapi_set_request(const TunnelConfig& config) {
    std::string out = "set=1\nprivate_key=" + config.private_key + "\n";
    if (config.listen_port) out += "listen_port=" + std::to_string(*config.listen_port) + "\n";
    // Drops the peers the device already had, so the result is exactly the list below and no old
    // preshared key survives where none is written.
    out += "replace_peers=true\n";
    for (const auto& peer : config.peers) {
        out += "public_key=" + peer.public_key + "\n";
        if (!peer.preshared_key.empty()) out += "preshared_key=" + peer.preshared_key + "\n";
        if (!peer.endpoint.empty()) out += "endpoint=" + peer.endpoint + "\n";
        // Written even when 0, which turns the keepalive off.
        out += "persistent_keepalive_interval=" + std::to_string(peer.keepalive) + "\n";
        out += "replace_allowed_ips=true\n";
        for (const auto& net : peer.allowed_ips) out += "allowed_ip=" + net + "\n";
    }
    // The empty line ends the request; without it the other side would go on waiting for more.
    return out + "\n";
}

// Returns the last readable errno line, or nothing if there is none, so a reply cut off before its
// status differs from success.
std::optional<int> uapi_errno(const std::string& response) {
    std::optional<int> status;
    text::for_each_line(response, [&](std::string_view line) {
        if (line.rfind("errno=", 0) == 0)
            if (const auto value = number(std::string(line.substr(6)), -1000000, 1000000))
                status = static_cast<int>(*value);
    });
    return status;
}

Json parse_uapi_get(const std::string& response) {
    // An absent status also compares unequal to 0, so a truncated reply gives null instead of a
    // partial peer list.
    if (uapi_errno(response) != 0) return nullptr;
    Json out{{"public_key", nullptr}, {"listen_port", 0}, {"peers", Json::array()}};
    Json* peer = nullptr;
    text::for_each_line(response, [&](std::string_view raw) {
        const std::string line(raw);
        const auto equals = line.find('=');
        if (equals == std::string::npos) return;
        const std::string key = line.substr(0, equals), value = line.substr(equals + 1);
        if (key == "public_key") {
            // A key that cannot be converted still gets an entry, with an empty name; otherwise
            // its counters would be added to the peer before it.
            out["peers"].push_back(Json{{"public_key", key_base64(value).value_or("")},
                                        {"endpoint", nullptr},
                                        {"allowed_ips", Json::array()},
                                        {"latest_handshake", 0},
                                        {"rx_bytes", 0},
                                        {"tx_bytes", 0},
                                        {"persistent_keepalive", 0}});
            // Taken anew after each push_back, which may move the array's elements; nothing else
            // grows the array while the pointer is in use.
            peer = &out["peers"].back();
            return;
        }
        if (key == "listen_port") {
            out["listen_port"] = number(value, 0, 65535).value_or(0);
            return;
        }
        // Device lines ahead of the first peer end here, so the device's private key does not
        // reach the result.
        if (peer == nullptr) return;
        // An unreadable or negative counter becomes 0 rather than failing the whole reply.
        const auto count = [&] { return number(value, 0, INT64_MAX).value_or(0); };
        if (key == "endpoint")
            (*peer)["endpoint"] = value;
        else if (key == "allowed_ip")
            (*peer)["allowed_ips"].push_back(value);
        else if (key == "last_handshake_time_sec")
            (*peer)["latest_handshake"] = count();
        else if (key == "rx_bytes")
            (*peer)["rx_bytes"] = count();
        else if (key == "tx_bytes")
            (*peer)["tx_bytes"] = count();
        else if (key == "persistent_keepalive_interval")
            (*peer)["persistent_keepalive"] = count();
    });
    return out;
}

}  // namespace quillmarsh::os_windows
