#include "platform/linux/wg_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <sstream>

#include "utils/errors.h"
#include "utils/text.h"

namespace quillmarsh::os_linux {
namespace {

using text::lower;
using text::trim;

std::vector<std::string> split_list(const std::string& value) {
    std::vector<std::string> out;
    std::stringstream in(value);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = trim(item);
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

std::optional<long long> to_number(std::string_view text) {
    long long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

[[noreturn]] void refuse(const std::string& why, int line) {
    throw TunnelError("configuration line " + std::to_string(line) + ": " + why);
}

}  // namespace

bool is_cidr(const std::string& text) {
    // The address parser stops at a NUL, so text after one would pass unread.
    if (text.find('\0') != std::string::npos) return false;
    const auto slash = text.find('/');
    const std::string address = text.substr(0, slash);
    unsigned char buffer[16];
    int max = 0;
    if (inet_pton(AF_INET, address.c_str(), buffer) == 1)
        max = 32;
    else if (inet_pton(AF_INET6, address.c_str(), buffer) == 1)
        max = 128;
    else
        return false;
    if (slash == std::string::npos) return true;
    auto length = to_number(std::string_view(text).substr(slash + 1));
    return length && *length >= 0 && *length <= max;
}

namespace {

// One key of the [Interface] section: what `ip` and the resolver tools take
// is kept apart from what `wg setconf` takes; the private key goes to `wg`
// only and is never stored.
void interface_line(SplitConfig& out, const std::string& key, const std::string& value,
                    const std::string& normal, int number) {
    static const std::set<std::string> interface_keys = {"privatekey", "listenport", "fwmark"};
    if (key == "address") {
        for (const auto& item : split_list(value)) {
            if (!is_cidr(item)) refuse("an address that is not one", number);
            out.addresses.push_back(item);
        }
    } else if (key == "mtu") {
        auto mtu = to_number(value);
        if (!mtu || *mtu < 576 || *mtu > 65535) refuse("an MTU out of range", number);
        out.mtu = static_cast<int>(*mtu);
    } else if (key == "dns") {
        // Addresses are the resolvers; names are the domains whose lookups go
        // to them, as wg-quick reads the same line.
        for (const auto& item : split_list(value)) {
            if (is_cidr(item) && item.find('/') == std::string::npos)
                out.dns.push_back(item);
            else if (text::is_domain_name(item))
                out.domains.push_back(lower(item));
            else
                refuse("a resolver that is neither an address nor a domain", number);
        }
    } else if (key != "table") {
        if (!interface_keys.count(key)) refuse("a key this backend does not take", number);
        out.setconf += normal;
        if (key == "privatekey") return;
    }
    out.stored += normal;
}

}  // namespace

SplitConfig split_config(const std::string& text) {
    static const std::set<std::string> peer_keys = {"publickey", "presharedkey", "allowedips",
                                                    "endpoint", "persistentkeepalive"};
    SplitConfig out;
    std::set<std::string> seen_routes;
    enum class Section { None, Interface, Peer } section = Section::None;
    bool had_interface = false;
    std::stringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        const std::string line = trim(raw.substr(0, raw.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            const std::string name = lower(line);
            if (name == "[interface]") {
                if (had_interface) refuse("a second [Interface] section", number);
                had_interface = true;
                section = Section::Interface;
            } else if (name == "[peer]") {
                if (!had_interface) refuse("[Peer] before [Interface]", number);
                section = Section::Peer;
            } else {
                refuse("unknown section", number);
            }
            out.setconf += line + "\n";
            out.stored += line + "\n";
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos || section == Section::None)
            refuse("not a key and value in a section", number);
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        const std::string normal = trim(line.substr(0, eq)) + " = " + value + "\n";
        if (section == Section::Interface) {
            interface_line(out, key, value, normal, number);
            continue;
        }
        if (!peer_keys.count(key)) refuse("a key this backend does not take", number);
        if (key == "allowedips") {
            for (const auto& item : split_list(value)) {
                if (!is_cidr(item)) refuse("a route that is not a prefix", number);
                if (seen_routes.insert(item).second) out.routes.push_back(item);
            }
        }
        out.setconf += normal;
        if (key != "presharedkey") out.stored += normal;
    }
    if (!had_interface) throw TunnelError("configuration has no [Interface] section");
    return out;
}

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = s[i];
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len >= n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (std::size_t k = 2; k <= len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len + 1;
    }
    return true;
}

}  // namespace

Json parse_dump(const std::string& text) {
    std::stringstream in(text);
    std::string line;
    Json out = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::stringstream cells(line);
        std::string cell;
        while (std::getline(cells, cell, '\t')) fields.push_back(cell);
        auto number = [](const std::string& field) -> Json {
            auto value = to_number(field);
            return value && *value >= 0 ? Json(*value) : Json(0);
        };
        // A field that is not UTF-8 is unreadable, not text: kept, it would
        // make every later JSON dump of the reading throw.
        auto text_or_null = [](const std::string& field) -> Json {
            return field.empty() || field == "(none)" || !is_utf8(field) ? Json(nullptr)
                                                                         : Json(field);
        };
        if (out.is_null()) {
            // private key, public key, listen port, fwmark: the first is skipped.
            if (fields.size() != 4) continue;
            out = {{"public_key", text_or_null(fields[1])},
                   {"listen_port", number(fields[2])},
                   {"fwmark", fields[3] == "off" ? Json(nullptr) : text_or_null(fields[3])},
                   {"peers", Json::array()}};
            continue;
        }
        // public key, preshared key (skipped), endpoint, allowed ips, latest
        // handshake, rx, tx, keepalive.
        if (fields.size() != 8) continue;
        Json allowed = Json::array();
        if (fields[3] != "(none)")
            for (const auto& item : split_list(fields[3])) allowed.push_back(item);
        out["peers"].push_back(
            {{"public_key", text_or_null(fields[0])},
             {"endpoint", text_or_null(fields[2])},
             {"allowed_ips", allowed},
             {"latest_handshake", number(fields[4])},
             {"rx_bytes", number(fields[5])},
             {"tx_bytes", number(fields[6])},
             {"persistent_keepalive", fields[7] == "off" ? Json(0) : number(fields[7])}});
    }
    return out;
}

}  // namespace quillmarsh::os_linux
