// The user's settings, and the one door through which the UI may change them.
//
// The configuration layer accepts every key, including broker_url,
// verify_tls and pinned_broker_spki; letting the unprivileged UI write those
// would let it redirect the agent and switch off the check that detects the
// redirection. Only the four user settings pass here.
#include <algorithm>

#include "user_settings.h"

#include "config_store.h"
#include "policy/agent_policy.h"
#include "policy/autostart.h"

namespace quillmarsh::service {

const Json& USER_SETTINGS() {
    static const Json settings = {{"start_on_login", true},
                                  {"notification_level", "normal"},
                                  {"complexity_level", "novice"},
                                  {"update_channel", "stable"}};
    return settings;
}

Json UserSettings::settings() const {
    const Json cfg = config_.copy();
    auto stored = [&](const char* key) {
        return cfg.contains(key) && !cfg[key].is_null() ? cfg[key] : USER_SETTINGS()[key];
    };
    Json out = Json::object();
    out["start_on_login"] = stored("start_on_login");
    out["notification_level"] = stored("notification_level");
    const Json level = stored("complexity_level");
    out["complexity_level"] =
        level.is_string() ? Json(policy_.effective_level(level.get<std::string>())) : level;
    const Json channel = stored("update_channel");
    out["update_channel"] =
        channel.is_string() ? Json(policy_.channel(channel.get<std::string>())) : channel;

    const bool supported = autostart::supported();
    out["start_on_login_supported"] = supported;
    // The logon item is per user; a root process cannot see it.
    out["start_on_login_in_force"] = nullptr;
    out["start_on_login_in_force_reason"] = autostart::SERVICE_CANNOT_SEE_REASON;
    out["start_on_login_reason"] = supported ? Json(nullptr) : Json(autostart::UNSUPPORTED_REASON);

    Json policy = Json::object();
    const auto levels = policy_.allowed_levels();
    policy["complexity_levels"] = levels ? Json(*levels) : Json(nullptr);
    policy["update_channel_locked"] = !policy_.may_choose_channel();
    policy["full_tunnel"] = policy_.mode("full_tunnel");
    policy["kill_switch"] = policy_.mode("kill_switch");
    policy["known"] = policy_.known();
    out["policy"] = policy;
    return out;
}

Json UserSettings::update(const Json& candidates) {
    std::vector<std::string> ignored;
    Json accepted = Json::object();
    if (candidates.is_object()) {
        const auto levels = policy_.allowed_levels();
        for (auto it = candidates.begin(); it != candidates.end(); ++it) {
            const std::string& key = it.key();
            bool refuse = !USER_SETTINGS().contains(key);
            if (!refuse && key == "complexity_level" && levels) {
                refuse = !it.value().is_string() ||
                         std::find(levels->begin(), levels->end(), it.value().get<std::string>()) ==
                             levels->end();
            }
            if (!refuse && key == "update_channel") refuse = !policy_.may_choose_channel();
            if (refuse)
                ignored.push_back(key);
            else
                accepted[key] = it.value();
        }
    }
    if (!accepted.empty()) {
        config_.save(accepted);
    }
    std::sort(ignored.begin(), ignored.end());
    Json out = settings();
    // A refused key is reported, never dropped silently: a silent drop looks
    // like a save.
    out["ignored"] = ignored;
    return out;
}

}  // namespace quillmarsh::service
