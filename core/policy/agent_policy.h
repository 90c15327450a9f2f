// The organisation's agent policy: what the org decides about full tunnelling,
// the kill switch, the settings a user may choose, the loop's cadences, trusted
// networks, pinned appliances, resolvers and remote rules.
//
// The document arrives on connect and heartbeat answers; `adopt` checks it
// whole, persists it to agent_policy.json and applies it. A document that
// cannot be read whole changes nothing: every default is the permissive value,
// so falling back to defaults on a bad document would unpin a fleet.
//
// The format is described in docs/agent-policy.md. Thread-safe: the loop
// adopts while IPC threads read.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::agent_policy {

inline constexpr const char* MODE_REQUIRED = "required";
inline constexpr const char* MODE_FORBIDDEN = "forbidden";
inline constexpr const char* MODE_USER_CHOICE = "user_choice";

// Org cadences are clamped: never so fast that a fleet floods the broker,
// never so slow that revocation or posture drift goes unseen for hours.
inline constexpr int HEARTBEAT_FLOOR_SECONDS = 15;
inline constexpr int HEARTBEAT_CEILING_SECONDS = 600;
inline constexpr int POSTURE_FLOOR_SECONDS = 60;
inline constexpr int POSTURE_CEILING_SECONDS = 86400;

inline constexpr int FILE_FORMAT = 1;

// The checked, normalised document.
struct Policy {
    std::string full_tunnel = MODE_USER_CHOICE;
    std::string kill_switch = MODE_USER_CHOICE;
    std::optional<std::vector<std::string>> complexity_levels;  // nullopt: unrestricted
    std::optional<std::string> update_channel;                  // set: pinned, not choosable
    std::optional<int> heartbeat_interval_seconds;
    std::optional<int> posture_interval_seconds;
    Json trusted_networks = Json::array();
    Json pinned_appliances = Json::array();
    std::optional<std::vector<std::string>> dns_servers;
    std::optional<bool> block_doh;
    bool allow_remote_config = true;
    // "http://host:port": the HTTP proxy broker connections are tunnelled
    // through; replaces the configured broker_proxy.
    std::optional<std::string> broker_proxy;

    bool operator==(const Policy&) const = default;
};

// Check a document whole. Returns the normalised policy, or the sentence that
// says why it was refused.
struct ParseResult {
    std::optional<Policy> policy;
    std::string refusal;
};
ParseResult parse(const Json& document);
Json to_json(const Policy& policy);

class AgentPolicy {
  public:
    // Point at the persisted file and load it (absent or damaged: defaults,
    // with a warning for damage).
    void configure(const std::filesystem::path& path);
    // Adopt a document: null leaves the policy in force. Returns whether the
    // effective policy changed. A document that cannot be read whole is
    // refused with a warning and changes nothing.
    bool adopt(const Json& document);

    Policy current() const;
    // Whether an org document is in force (adopted or loaded from disk).
    bool known() const;

    // "required", "forbidden" or "user_choice" for "full_tunnel" / "kill_switch".
    std::string mode(const std::string& setting) const;
    // Whether the feature is on, given the user's stored choice.
    bool effective(const std::string& setting, bool user_choice) const;
    // The org's broker proxy when it names one, else the configured one
    // (blank: none).
    std::optional<std::string> broker_proxy(const Json& configured) const;
    std::optional<std::vector<std::string>> allowed_levels() const;
    std::string effective_level(const std::string& stored) const;
    bool may_choose_channel() const;
    std::string channel(const std::string& stored) const;
    int heartbeat_interval(int fallback) const;
    int posture_interval(int fallback) const;
    std::vector<std::string> dns_servers(const std::vector<std::string>& configured) const;
    bool block_doh(bool configured) const;
    bool allow_remote_config() const;
    Json trusted_networks() const;
    Json pinned_appliances() const;

  private:
    mutable std::mutex mutex_;
    std::filesystem::path path_;
    Policy policy_;
    bool known_ = false;
};

}  // namespace quillmarsh::agent_policy
