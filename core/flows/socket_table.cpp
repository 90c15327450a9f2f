/*
 * Puts socket-table rows into words and lists. listening_ports boils rows down to a sorted list
 * without duplicates, and is_listening searches a list of that shape, which is how the ledger
 * tells inbound flows from outbound ones.
 */
#include "flows/socket_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

namespace quillmarsh::flows::socket_table {

const char* tcp_state_name(int state) noexcept {
    // Indexed by the state number, so the order matters: 1 gives ESTAB and 10 gives LISTEN.
    // Numbers outside the table read as UNKNOWN.
    static const char* names[] = {
        "UNKNOWN", "ESTAB",      "SYN-SENT", "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",  "TIME-WAIT",
        "UNCONN",  "CLOSE-WAIT", "LAST-ACK", LISTEN,     "CLOSING",    "NEW-SYN-RECV"};
    if (state < 0 || state >= static_cast<int>(std::size(names))) return "UNKNOWN";
    return names[state];
}

std::string endpoint_text(std::string_view address, long long port) {
    if (address.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", address, port);
    return fmt::format("{}:{}", address, port);
}

bool has_peer(const Json& row) {
    return row.is_object() && row.value("remote_port", 0LL) != 0;
}

Json listening_ports(const Json& rows) {
    // The set does both the sorting and the merging: sockets that share protocol, port and address
    // become one entry.
    std::set<std::tuple<std::string, long long, std::string>> seen;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            const std::string protocol = row.value("protocol", "");
            const std::string state = row.value("state", "");
            const long long port = row.value("local_port", 0LL);
            if (port == 0) continue;
            // UDP has no listening state, so an unconnected socket with a local port stands in for
            // one; a connected one is somebody's client or session.
            const bool listens = (protocol == "tcp" && state == LISTEN) ||
                                 (protocol == "udp" && state == UNCONNECTED && !has_peer(row));
            if (listens) seen.emplace(protocol, port, row.value("local_ip", ""));
        }
    }
    Json out = Json::array();
    for (const auto& [protocol, port, address] : seen)
        out.push_back(Json{{"protocol", protocol}, {"local_ip", address}, {"port", port}});
    return out;
}

bool is_listening(const Json& listening, std::string_view protocol, long long port) {
    if (!listening.is_array()) return false;
    return std::any_of(listening.begin(), listening.end(), [&](const Json& entry) {
        return entry.is_object() && entry.value("port", 0LL) == port &&
               entry.value("protocol", "") == protocol;
    });
}

}  // namespace quillmarsh::flows::socket_table
