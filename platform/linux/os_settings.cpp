/*
 * Describes a settings page as JSON for another program to open, and starts nothing itself.
 */
#include "platform/linux/os_settings.h"

#include "platform/linux/settings_pane.h"
#include "utils/dryrun.h"

namespace quillmarsh::os_linux {

// An unknown pane is still answered with every key present; its "open_in_session" is false, and
// "where" falls back to a general hint when pane_where gives no text.
Json SessionSettingsOpener::open_pane(const std::string& pane) {
    Json out = Json::object();
    out["opened"] = false;
    out["pane"] = pane;
    const std::string where = pane_where(pane);
    out["where"] = where.empty() ? "Open your system settings and look for this there." : where;
    out["reason"] = is_known_pane(pane) ? "the settings open in your desktop session"
                                        : "no settings page is known for this";
    out["argv"] = nullptr;
    out["dry_run"] = dryrun::is_dry_run();
    out["open_in_session"] = is_known_pane(pane);
    return out;
}

std::shared_ptr<platform_dispatch::OsSettingsBackend> make_os_settings_backend() {
    return std::make_shared<SessionSettingsOpener>();
}

}  // namespace quillmarsh::os_linux
