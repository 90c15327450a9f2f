/*
 * Rolls socket-table snapshots up into counted conversations with internal peers and hands them
 * out for reports. Addresses are compared in one 16-byte form, so the same range check serves both
 * families. Each observe builds a fresh Scope from the stored routes and the snapshot's own local
 * addresses, then files flows under a text key; records copies entries out, and settle finds them
 * again by rebuilding that key. The conversation map and the age index must hold the same keys,
 * since each is used to reach into the other.
 */
#include "flows/reporting.h"

#include "utils/socket_headers.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "flows/process_identity.h"
#include "flows/socket_table.h"
#include "utils/json.h"

namespace quillmarsh::flows::reporting {
namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

bool covers(const Range& range, const Bytes16& address) {
    int bits = range.prefix;
    for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((range.base[i] & mask) != (address[i] & mask)) return false;
    }
    return true;
}

bool is_v4_mapped(const Bytes16& a) {
    for (int i = 0; i < 10; ++i)
        if (a[i] != 0) return false;
    return a[10] == 0xFF && a[11] == 0xFF;
}

const std::vector<Range>& private_ranges() {
    static const std::vector<Range> ranges = [] {
        std::vector<Range> out;
        // The result is dereferenced unchecked, so each literal here must be one parse_range
        // accepts.
        for (const char* text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"})
            out.push_back(*parse_range(text));
        return out;
    }();
    return ranges;
}

// A missing or non-integer field reads as 0; in settle that means nothing was carried and the
// count stays as it is.
long long number(const Json& map, const char* key) {
    auto it = map.find(key);
    return it != map.end() && it->is_number_integer() ? it->get<long long>() : 0;
}

}  // namespace

std::optional<Bytes16> parse_address(std::string_view text) {
    std::string s(text);
    if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    // A zone ("fe80::1%eth0") names a link, not a host elsewhere.
    if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
    Bytes16 out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xFF;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

std::optional<Range> parse_range(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = parse_address(text.substr(0, slash));
    if (!address) return std::nullopt;
    const bool v4 = is_v4_mapped(*address) && text.substr(0, slash).find(':') == std::string::npos;
    int prefix = v4 ? 32 : 128;
    if (slash != std::string_view::npos) {
        const std::string digits(text.substr(slash + 1));
        // Three digits at most, and digits only, so stoi can neither overflow nor throw.
        if (digits.empty() || digits.size() > 3 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        prefix = std::stoi(digits);
        if (prefix > (v4 ? 32 : 128)) return std::nullopt;
    }
    return Range{*address, v4 ? prefix + 96 : prefix};
}

std::string canonical_address(std::string_view text) {
    const auto bytes = parse_address(text);
    // Unreadable text comes back unchanged; as a peer in observe it then fails the scope test and
    // counts as out of scope.
    if (!bytes) return std::string(text);
    char out[INET6_ADDRSTRLEN] = {};
    if (is_v4_mapped(*bytes)) {
        ::inet_ntop(AF_INET, bytes->data() + 12, out, sizeof out);
    } else {
        ::inet_ntop(AF_INET6, bytes->data(), out, sizeof out);
    }
    return out;
}

Scope::Scope(const std::vector<std::string>& granted_routes, const std::vector<std::string>& own)
    : ranges_(private_ranges()) {
    for (const auto& route : granted_routes) {
        auto range = parse_range(route);
        if (!range) continue;
        const bool default_route =
            range->prefix == 0 || (range->prefix == 96 && is_v4_mapped(range->base));
        if (!default_route) ranges_.push_back(*range);
    }
    for (const auto& address : own)
        if (auto bytes = parse_address(address)) own_.push_back(*bytes);
}

bool Scope::internal(std::string_view address) const {
    const auto bytes = parse_address(address);
    if (!bytes) return false;
    // Own addresses often lie inside a private or granted range, so they are ruled out before the
    // ranges are tried.
    if (std::find(own_.begin(), own_.end(), *bytes) != own_.end()) return false;
    return std::any_of(ranges_.begin(), ranges_.end(),
                       [&](const Range& range) { return covers(range, *bytes); });
}

Ledger::Ledger(std::size_t max_conversations) : max_(std::max<std::size_t>(1, max_conversations)) {}

void Ledger::set_routes(std::vector<std::string> routes) {
    routes_ = std::move(routes);
}

// The separator keeps neighbouring fields from running together. Signer and destination are not
// part of the key, so a conversation keeps those of its first sighting. A record must come back to
// settle with these five fields unchanged, or it will not be found.
std::string Ledger::key_of(const Json& r) {
    std::string key;
    for (const char* field : {"direction", "protocol", "remote_ip", "port", "app"}) {
        const Json& v = r[field];
        key += v.is_string() ? v.get<std::string>() : v.dump();
        key.push_back('\x1f');
    }
    return key;
}

Observed Ledger::observe(const Json& flows, const Json& listening, double now) {
    Observed result;
    if (!flows.is_array()) return result;
    // Needs a pass of its own before any flow is judged: a peer may be one of this device's
    // addresses that only a later row shows as local.
    std::set<std::string> own;
    for (const auto& flow : flows)
        if (flow.is_object()) own.insert(canonical_address(text_of(flow, "local_ip")));
    const Scope scope(routes_, std::vector<std::string>(own.begin(), own.end()));

    for (const auto& flow : flows) {
        if (!flow.is_object() || !socket_table::has_peer(flow)) continue;
        const std::string protocol = text_of(flow, "protocol");
        const std::string peer = canonical_address(text_of(flow, "remote_ip"));
        if (!scope.internal(peer)) {
            ++result.out_of_scope;
            continue;
        }
        const long long local_port = number(flow, "local_port");
        const bool inbound = socket_table::is_listening(listening, protocol, local_port);
        const long long port = inbound ? local_port : number(flow, "remote_port");
        const std::string service_ip =
            inbound ? canonical_address(text_of(flow, "local_ip")) : peer;
        const Json who = process_identity::outbound_identity(
            flow.contains("process") ? flow["process"] : Json(nullptr));

        Json identity = Json::object();
        identity["direction"] = inbound ? "inbound" : "outbound";
        identity["protocol"] = protocol;
        identity["remote_ip"] = peer;
        identity["destination"] = socket_table::endpoint_text(service_ip, port);
        identity["port"] = port;
        identity["app"] = who["app"];
        identity["signer"] = who["signer"];
        const std::string key = key_of(identity);

        auto it = conversations_.find(key);
        if (it == conversations_.end()) {
            // Makes room before inserting, and only for a new key, so the map never grows past the
            // limit. The key text lives in the index entry, so the conversation must be erased
            // first.
            while (conversations_.size() >= max_ && !by_age_.empty()) {
                conversations_.erase(by_age_.begin()->second);
                by_age_.erase(by_age_.begin());
                ++result.dropped;
            }
            Conversation fresh;
            fresh.identity = std::move(identity);
            fresh.first_seen = now;
            // Order numbers only rise, so the first index entry is the oldest conversation even if
            // the clock steps back.
            fresh.order = next_order_++;
            by_age_.emplace(fresh.order, key);
            it = conversations_.emplace(key, std::move(fresh)).first;
        }
        // Reached by new and known conversations alike, so a fresh one starts at 1. Each matching
        // flow counts, so two sockets in one snapshot add 2.
        it->second.last_seen = now;
        ++it->second.observations;
    }
    return result;
}

Json Ledger::records(std::size_t limit) const {
    Json out = Json::array();
    for (const auto& [order, key] : by_age_) {
        if (out.size() >= limit) break;
        // Throws if the index names a key the map lacks, which is why insertions and removals
        // touch both.
        const Conversation& c = conversations_.at(key);
        Json record = c.identity;
        record["first_seen"] = static_cast<long long>(c.first_seen);
        record["last_seen"] = static_cast<long long>(c.last_seen);
        record["observations"] = c.observations;
        out.push_back(std::move(record));
    }
    return out;
}

void Ledger::settle(const Json& sent, double /*now*/) {
    if (!sent.is_array()) return;
    for (const auto& record : sent) {
        if (!record.is_object()) continue;
        auto it = conversations_.find(key_of(record));
        if (it == conversations_.end()) continue;
        const long long carried = number(record, "observations");
        // If 5 were sent and the count is still 5, the conversation leaves. If it has reached 8, 3
        // remain, with its first_seen and its place in the age order kept.
        if (it->second.observations <= carried) {
            by_age_.erase(it->second.order);
            conversations_.erase(it);
        } else {
            it->second.observations -= carried;
        }
    }
}

std::shared_ptr<Ledger> new_ledger(std::size_t max_conversations) {
    return std::make_shared<Ledger>(max_conversations);
}

}  // namespace quillmarsh::flows::reporting
