/*
 * Sorts the interface names a backend reported into those this agent can claim and those it
 * cannot. reading or unavailable records how the look went, and classify turns that record into a
 * JSON report.
 */
#include "tunnel/leftover_state.h"

#include <algorithm>
#include <set>

#include "tunnel/site_plan.h"
#include "tunnel/wg_config.h"

namespace quillmarsh::leftover_state {

Reading reading(const std::optional<platform_dispatch::ManagedInterfaces>& interfaces) {
    Reading r;
    r.interfaces = interfaces;
    if (!interfaces) r.detail = "the backend cannot list interfaces";
    return r;
}

Reading unavailable(const std::string& text) {
    Reading r;
    r.detail = text;
    return r;
}

Json classify(const Reading& reading) {
    Json out = {{"looked", false},
                {"complete", nullptr},
                {"ours", Json::array()},
                {"unattributed", Json::array()},
                {"detail", nullptr}};
    // Returning here leaves "looked" false and "complete" null, which tells these empty lists
    // apart from a host with nothing on it.
    if (!reading.interfaces) {
        out["detail"] = reading.detail.empty() ? Json(nullptr) : Json(reading.detail);
        return out;
    }
    const auto& found = *reading.interfaces;
    out["looked"] = true;
    out["complete"] = found.complete;
    const std::string prefix = site_plan::INTERFACE_PREFIX;
    std::set<std::string> seen;
    for (const auto& name : found.names) {
        // rfind with position 0 matches at the start of the name alone, so the prefix further in
        // does not count.
        if (name.rfind(prefix, 0) != 0 || !wg_config::is_interface_name(name)) continue;
        if (!seen.insert(name).second) continue;
        const bool managed =
            std::find(found.managed.begin(), found.managed.end(), name) != found.managed.end();
        out[managed ? "ours" : "unattributed"].push_back(
            {{"interface", name}, {"managed", managed}});
    }
    return out;
}

}  // namespace quillmarsh::leftover_state
