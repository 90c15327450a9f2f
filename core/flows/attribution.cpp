/*
 * Joins socket rows to their owning processes and condenses the joined flows into counts. The join
 * takes two lookups, inode to pid and then pid to process, through indexes built once per call. A
 * row that fails either lookup is kept as unattributed. The summary reads the `attributed` flag
 * and `process` map that the join writes, so it expects joined flows, not raw rows.
 */
#include "flows/attribution.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "flows/process_identity.h"
#include "flows/socket_table.h"

namespace quillmarsh::flows::attribution {
namespace {

// A missing key and a non-object both read as null, so callers can copy members without checking
// for them first.
Json field(const Json& map, const char* key) {
    if (!map.is_object()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? Json(nullptr) : *it;
}

Json no_process() {
    return Json{{"name", nullptr},       {"path", nullptr}, {"signer", nullptr},
                {"provenance", nullptr}, {"pid", nullptr},  {"user", nullptr}};
}

// An index of a map's members: a lookup in an insertion-ordered map is a
// linear search, and a busy host holds tens of thousands of sockets.
std::unordered_map<std::string_view, const Json*> index_of(const Json& map) {
    std::unordered_map<std::string_view, const Json*> out;
    if (!map.is_object()) return out;
    out.reserve(map.size());
    for (const auto& [key, value] : map.items()) out.emplace(key, &value);
    return out;
}

const Json* lookup(const std::unordered_map<std::string_view, const Json*>& index,
                   const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

Json attribute(const Json& rows, const Json& inode_to_pid, const Json& processes) {
    Json out = Json::array();
    if (!rows.is_array()) return out;
    const auto pids = index_of(inode_to_pid);
    const auto known = index_of(processes);
    for (const auto& row : rows) {
        // Malformed rows are dropped, so the result can be shorter than `rows`.
        if (!row.is_object()) continue;
        Json flow = Json::object();
        for (const char* key : {"protocol", "family", "local_ip", "local_port", "remote_ip",
                                "remote_port", "state", "uid", "inode"})
            flow[key] = field(row, key);
        const Json inode = field(row, "inode");
        const Json* pid = nullptr;
        // Inode 0 counts as no inode, even if the map has a "0" entry. Otherwise inode 4711 is
        // looked up as "4711"; if that gives pid 812, the process is looked up as "812".
        if (inode.is_number_integer() && inode.get<long long>() != 0)
            pid = lookup(pids, std::to_string(inode.get<long long>()));
        const Json* process = nullptr;
        if (pid && pid->is_number_integer())
            process = lookup(known, std::to_string(pid->get<long long>()));
        if (process && process->is_object()) {
            Json p = Json::object();
            p["name"] = field(*process, "name");
            p["path"] = field(*process, "path");
            p["signer"] = field(*process, "signer");
            p["provenance"] = field(*process, "provenance");
            // The pid comes from the inode lookup, not from the process's own `pid` member. It
            // cannot be null here, because `process` is only set after `pid` was found.
            p["pid"] = *pid;
            p["user"] = field(*process, "user");
            flow["attributed"] = true;
            flow["process"] = std::move(p);
        } else {
            flow["attributed"] = false;
            flow["process"] = no_process();
        }
        out.push_back(std::move(flow));
    }
    return out;
}

Json summarize(const Json& flows, const Json& listening) {
    long long connections = 0, attributed = 0, tcp = 0, udp = 0;
    std::map<std::string, long long> apps;
    if (flows.is_array()) {
        for (const auto& flow : flows) {
            if (!socket_table::has_peer(flow)) continue;
            ++connections;
            const std::string protocol = flow.value("protocol", "");
            if (protocol == "tcp") ++tcp;
            if (protocol == "udp") ++udp;
            if (!flow.value("attributed", false)) continue;
            ++attributed;
            // A process without a usable name or path still counts as attributed but adds no
            // application, so the application counts can total less than `attributed`.
            const Json app = process_identity::outbound_identity(field(flow, "process"))["app"];
            if (app.is_string()) ++apps[app.get<std::string>()];
        }
    }
    std::vector<std::pair<std::string, long long>> ranked(apps.begin(), apps.end());
    // The map hands over names in byte order and the stable sort keeps that order for ties: curl
    // 2, firefox 5, ssh 2 becomes firefox, curl, ssh.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json applications = Json::array();
    for (const auto& [app, count] : ranked)
        applications.push_back(Json{{"app", app}, {"connections", count}});
    Json out = Json::object();
    out["connections"] = connections;
    out["attributed"] = attributed;
    out["unattributed"] = connections - attributed;
    out["listening"] = listening.is_array() ? listening.size() : 0;
    // Other protocols still count in `connections`, so these two need not add up to it.
    out["by_protocol"] = Json{{"tcp", tcp}, {"udp", udp}};
    out["applications"] = std::move(applications);
    return out;
}

}  // namespace quillmarsh::flows::attribution
