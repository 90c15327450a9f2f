// How a status answer of the service reads at a glance: the tray's state and
// tooltip, the headline of the Status tab, and which notices are worth a toast
// under the user's notification and complexity levels. Pure decisions, no
// widgets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::desktop {

enum class TrayState { CONNECTED, CONNECTING, PAUSED, BLOCKED, DISCONNECTED, OFFLINE };

// `status` null: the service could not be reached. `connecting`: a connect
// request of ours is still on its way.
TrayState tray_state_for(const Json& status, bool connecting);
// One or two words, never only a colour: "Connected", "Paused", ...
const char* state_label(TrayState state);
// `offline_reason`: why the service can't be reached, said in place of the
// generic words while `status` is null.
std::string tooltip_for(const Json& status, bool connecting,
                        const std::string& offline_reason = {});

// A notice derived from two successive status answers.
struct Notice {
    std::string kind;      // "connected", "disconnected", "blocked", "signed_out", "fallback"
    std::string severity;  // "critical", "important" or "info"
    bool technical = false;
    std::string title, message;
};
std::optional<Notice> notice_between(const Json& before, const Json& after);

// Holds the UI complexity level and tells listeners when it changes.
class ComplexityGate {
  public:
    explicit ComplexityGate(std::string level = "novice");
    const std::string& level() const { return level_; }
    void set_level(const std::string& level);
    void on_change(std::function<void(const std::string&)> callback);

  private:
    std::string level_;
    std::vector<std::function<void(const std::string&)>> listeners_;
};

// Which notices show: quiet shows only what endangers the connection, normal
// adds connection changes, verbose shows everything; technical notices are
// kept from novices, who cannot act on them.
class NotificationPolicy {
  public:
    NotificationPolicy(std::string level, std::string complexity_level);
    void set_complexity(const std::string& level) { complexity_ = level; }
    void set_level(const std::string& level) { level_ = level; }
    bool should_show(const Notice& notice) const;

  private:
    std::string level_, complexity_;
};

// A member of a map, or null when the map is not a map or lacks it; never
// throws, whatever the service sent.
Json field(const Json& map, const char* key);
// True only for a member that is the boolean true.
bool flag_of(const Json& map, const char* key);

// Text for surfaces that guess markup from the text itself (tray tooltips,
// desktop notifications): a zero-width space after every '<' keeps a tag from
// being recognised while the text still reads the same.
std::string inert_markup(const std::string& text);

// Text of a JSON value for display: strings as they are, null as the given
// placeholder, anything else compact JSON.
std::string display_text(const Json& value, const std::string& none = "\u2014");

}  // namespace quillmarsh::desktop
