/*
 * Holds the organisation's policy for this agent, keeps it across restarts, and works out what a
 * setting comes to once the policy is laid over the user's or local choice. A document, stored or
 * newly received, passes through parse, which gives a whole Policy or a refusal. configure sets
 * the path and loads the stored file; adopt replaces the policy in force and writes it to that
 * path, so without an earlier configure it applies in memory alone. Path, policy and known flag
 * share one mutex.
 */
#include "agent_policy.h"

#include <algorithm>
#include <cctype>

#include "utils/atomic_io.h"
#include "utils/constants.h"
#include "utils/log_router.h"

namespace quillmarsh::agent_policy {
namespace {

log_router::Logger agent_policy_logger() {
    return log_router::get_logger("policy", "agent_policy");
}

bool is_mode(const Json& value) {
    return value.is_string() &&
           (value == MODE_REQUIRED || value == MODE_FORBIDDEN || value == MODE_USER_CHOICE);
}

// A whole number of seconds (booleans are not numbers here).
std::optional<int> seconds(const Json& value) {
    // Floats are refused even when whole, so 60.0 fails while 60 passes. The range is checked
    // before the cast to int, so a large number can't wrap into a valid one.
    if (!value.is_number_integer()) return std::nullopt;
    const auto n = value.get<long long>();
    if (n < 1 || n > 10'000'000) return std::nullopt;
    return static_cast<int>(n);
}

// One bad entry, a non-string or an empty text, refuses the whole list. An empty list passes and
// the caller decides: parse rejects it for complexity_levels and accepts it for dns_servers.
std::optional<std::vector<std::string>> text_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string() || item.get<std::string>().empty()) return std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The shape of a proxy address; the broker transport reads it in full.
bool proxy_text_ok(const std::string& text) {
    if (text.size() < 8 || text.size() > 255) return false;
    std::string scheme = text.substr(0, 7);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http://") return false;
    // Refusing @ keeps user names and passwords out of the address; refusing spaces and control
    // characters keeps it one unbroken word.
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '@') return false;
    return true;
}

}  // namespace

// All or nothing: the first field that fails returns a refusal and the partly filled Policy is
// dropped, so a caller can't apply half a document. A missing or null field keeps its default from
// Policy, and keys not looked up here are ignored.
ParseResult parse(const Json& document) {
    auto refuse = [](std::string why) { return ParseResult{std::nullopt, std::move(why)}; };
    if (!document.is_object()) return refuse("the agent policy is not a map");
    Policy p;
    for (const char* key : {"full_tunnel", "kill_switch"}) {
        if (!document.contains(key) || document[key].is_null()) continue;
        if (!is_mode(document[key])) return refuse(std::string(key) + " is not a known mode");
        (std::string(key) == "full_tunnel" ? p.full_tunnel : p.kill_switch) =
            document[key].get<std::string>();
    }
    if (document.contains("complexity_levels") && !document["complexity_levels"].is_null()) {
        auto levels = text_list(document["complexity_levels"]);
        // An empty list would permit no level and leave effective_level nothing to pick from.
        if (!levels || levels->empty()) return refuse("complexity_levels is not a list of levels");
        for (const auto& level : *levels)
            if (!constants::contains(constants::COMPLEXITY_LEVELS, level))
                return refuse("complexity_levels names an unknown level");
        p.complexity_levels = levels;
    }
    if (document.contains("update_channel") && !document["update_channel"].is_null()) {
        const Json& channel = document["update_channel"];
        if (!channel.is_string() ||
            !constants::contains(constants::UPDATE_CHANNELS, channel.get<std::string>()))
            return refuse("update_channel is not a known channel");
        p.update_channel = channel.get<std::string>();
    }
    for (const char* key : {"heartbeat_interval_seconds", "posture_interval_seconds"}) {
        if (!document.contains(key) || document[key].is_null()) continue;
        auto value = seconds(document[key]);
        if (!value) return refuse(std::string(key) + " is not a whole number of seconds");
        (std::string(key) == "heartbeat_interval_seconds" ? p.heartbeat_interval_seconds
                                                          : p.posture_interval_seconds) = value;
    }
    for (const char* key : {"trusted_networks", "pinned_appliances"}) {
        if (!document.contains(key) || document[key].is_null()) continue;
        const Json& list = document[key];
        if (!list.is_array()) return refuse(std::string(key) + " is not a list");
        for (const auto& item : list)
            if (!item.is_object())
                return refuse(std::string(key) + " holds an entry that is not a map");
        (std::string(key) == "trusted_networks" ? p.trusted_networks : p.pinned_appliances) = list;
    }
    if (document.contains("dns_servers") && !document["dns_servers"].is_null()) {
        auto servers = text_list(document["dns_servers"]);
        if (!servers) return refuse("dns_servers is not a list of addresses");
        p.dns_servers = servers;
    }
    for (const char* key : {"block_doh", "allow_remote_config"}) {
        if (!document.contains(key) || document[key].is_null()) continue;
        if (!document[key].is_boolean()) return refuse(std::string(key) + " is not true or false");
        if (std::string(key) == "block_doh")
            p.block_doh = document[key].get<bool>();
        else
            p.allow_remote_config = document[key].get<bool>();
    }
    if (document.contains("broker_proxy") && !document["broker_proxy"].is_null()) {
        const Json& proxy = document["broker_proxy"];
        if (!proxy.is_string() || !proxy_text_ok(proxy.get<std::string>()))
            return refuse("broker_proxy is not an http://host:port address");
        p.broker_proxy = proxy.get<std::string>();
    }
    return ParseResult{p, {}};
}

// An unset option is written as null, which parse treats as absent, so it is still unset after a
// reload. A new Policy field has to be added both here and in parse, or it is lost at the next
// start.
Json to_json(const Policy& p) {
    Json out = Json::object();
    out["full_tunnel"] = p.full_tunnel;
    out["kill_switch"] = p.kill_switch;
    out["complexity_levels"] = p.complexity_levels ? Json(*p.complexity_levels) : Json(nullptr);
    out["update_channel"] = p.update_channel ? Json(*p.update_channel) : Json(nullptr);
    out["heartbeat_interval_seconds"] =
        p.heartbeat_interval_seconds ? Json(*p.heartbeat_interval_seconds) : Json(nullptr);
    out["posture_interval_seconds"] =
        p.posture_interval_seconds ? Json(*p.posture_interval_seconds) : Json(nullptr);
    out["trusted_networks"] = p.trusted_networks;
    out["pinned_appliances"] = p.pinned_appliances;
    out["dns_servers"] = p.dns_servers ? Json(*p.dns_servers) : Json(nullptr);
    out["block_doh"] = p.block_doh ? Json(*p.block_doh) : Json(nullptr);
    out["allow_remote_config"] = p.allow_remote_config;
    out["broker_proxy"] = p.broker_proxy ? Json(*p.broker_proxy) : Json(nullptr);
    return out;
}

// Starts again from the defaults, then puts the stored policy over them if it can be read. A null
// result keeps the defaults without a warning; a wrong format number or a policy that parse
// refuses is logged. In these cases known_ stays false, so the next accepted document counts as a
// change even if it equals the defaults.
void AgentPolicy::configure(const std::filesystem::path& path) {
    const Json stored = atomic_io::read_json_or_none(path);
    std::lock_guard<std::mutex> lock(mutex_);
    path_ = path;
    policy_ = Policy{};
    known_ = false;
    if (stored.is_null()) return;
    if (stored.is_object() && stored.value("format", 0) == FILE_FORMAT &&
        stored.contains("policy")) {
        auto parsed = parse(stored["policy"]);
        if (parsed.policy) {
            policy_ = *parsed.policy;
            known_ = true;
            return;
        }
    }
    agent_policy_logger()->warn(
        "{} is not an agent policy file this agent can read; using the defaults", path.string());
}

bool AgentPolicy::adopt(const Json& document) {
    if (document.is_null()) return false;
    auto parsed = parse(document);
    if (!parsed.policy) {
        agent_policy_logger()->warn("org agent policy refused, keeping the one in force: {}",
                                    parsed.refusal);
        return false;
    }
    // Held from the comparison through the write to the swap, so two documents adopted at once
    // can't leave the file of one beside the policy of the other.
    std::lock_guard<std::mutex> lock(mutex_);
    const bool changed = !known_ || !(*parsed.policy == policy_);
    if (!path_.empty() && changed) {
        Json file = Json::object();
        file["format"] = FILE_FORMAT;
        file["policy"] = to_json(*parsed.policy);
        try {
            atomic_io::atomic_write(path_, file.dump(2), 0600);
        } catch (const std::exception& error) {
            // The policy still applies for this run; the next answer that
            // carries it tries the write again.
            agent_policy_logger()->warn("could not keep the org agent policy in {}: {}",
                                        path_.string(), error.what());
        }
    }
    policy_ = *parsed.policy;
    known_ = true;
    if (changed) agent_policy_logger()->info("the org agent policy changed");
    return changed;
}

// Hands out a copy, so fields read from it belong to the same policy; separate getter calls could
// fall on either side of an adopt.
Policy AgentPolicy::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_;
}

bool AgentPolicy::known() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return known_;
}

std::string AgentPolicy::mode(const std::string& setting) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (setting == "full_tunnel") return policy_.full_tunnel;
    if (setting == "kill_switch") return policy_.kill_switch;
    // An unknown setting name is left to the user, so effective returns user_choice for it.
    return MODE_USER_CHOICE;
}

bool AgentPolicy::effective(const std::string& setting, bool user_choice) const {
    // mode takes the mutex itself, and std::mutex is not recursive, so this method must not hold
    // it here.
    const std::string m = mode(setting);
    if (m == MODE_REQUIRED) return true;
    if (m == MODE_FORBIDDEN) return false;
    return user_choice;
}

std::optional<std::vector<std::string>> AgentPolicy::allowed_levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_.complexity_levels;
}

std::string AgentPolicy::effective_level(const std::string& stored) const {
    const auto allowed = allowed_levels();
    // With no list, or with the stored level on it, nothing changes. Otherwise the walk below
    // follows COMPLEXITY_LEVELS, so the order in which the org wrote its levels has no effect.
    if (!allowed || std::find(allowed->begin(), allowed->end(), stored) != allowed->end())
        return stored;
    // The simplest level the org permits: a projection, never a rewrite of
    // the stored preference.
    for (auto level : constants::COMPLEXITY_LEVELS)
        if (std::find(allowed->begin(), allowed->end(), level) != allowed->end())
            return std::string(level);
    // A list that came through parse doesn't get here, since empty lists and unknown levels are
    // refused there.
    return stored;
}

bool AgentPolicy::may_choose_channel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !policy_.update_channel.has_value();
}

std::string AgentPolicy::channel(const std::string& stored) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_.update_channel ? *policy_.update_channel : stored;
}

// The tighter limits apply here, since parse takes anything from 1 to 10,000,000 seconds. The
// caller's fallback is returned as given, without clamping.
int AgentPolicy::heartbeat_interval(int fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!policy_.heartbeat_interval_seconds) return fallback;
    return std::clamp(*policy_.heartbeat_interval_seconds, HEARTBEAT_FLOOR_SECONDS,
                      HEARTBEAT_CEILING_SECONDS);
}

int AgentPolicy::posture_interval(int fallback) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!policy_.posture_interval_seconds) return fallback;
    return std::clamp(*policy_.posture_interval_seconds, POSTURE_FLOOR_SECONDS,
                      POSTURE_CEILING_SECONDS);
}

// An empty org list is treated like no list, so it can't strip the device of its configured
// servers.
std::vector<std::string> AgentPolicy::dns_servers(
    const std::vector<std::string>& configured) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (policy_.dns_servers && !policy_.dns_servers->empty()) return *policy_.dns_servers;
    return configured;
}

std::optional<std::string> AgentPolicy::broker_proxy(const Json& configured) const {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (policy_.broker_proxy) return policy_.broker_proxy;
    }
    if (!configured.is_string()) return std::nullopt;
    const std::string text = configured.get<std::string>();
    if (text.find_first_not_of(" \t") == std::string::npos) return std::nullopt;
    return text;
}

// The org's value wins in both directions: false turns blocking off even when configured is true.
bool AgentPolicy::block_doh(bool configured) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_.block_doh.value_or(configured);
}

bool AgentPolicy::allow_remote_config() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_.allow_remote_config;
}

// Copied under the lock, so a later adopt can't change the list while a caller walks it.
Json AgentPolicy::trusted_networks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_.trusted_networks;
}

Json AgentPolicy::pinned_appliances() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return policy_.pinned_appliances;
}

}  // namespace quillmarsh::agent_policy
