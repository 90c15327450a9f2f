// The user's settings, and the one door through which the UI may change them.
#pragma once

#include "utils/json.h"

namespace quillmarsh::agent_policy {
class AgentPolicy;
}

namespace quillmarsh::service {

class ConfigStore;

// The keys the user owns, with their defaults. update() may change these and
// nothing else.
const Json& USER_SETTINGS();

class UserSettings {
  public:
    UserSettings(ConfigStore& config, const agent_policy::AgentPolicy& policy)
        : config_(config), policy_(policy) {}

    // The settings in force, with what the org policy allows.
    Json settings() const;
    // Saves the candidates the user may set and the org policy allows; the
    // settings after, with `ignored`: the keys refused, sorted.
    Json update(const Json& candidates);

  private:
    ConfigStore& config_;
    const agent_policy::AgentPolicy& policy_;
};

}  // namespace quillmarsh::service
