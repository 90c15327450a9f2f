/*
 * Turns normalised signals and the org's requirements into a checklist with a grade, and reads
 * failures back out of it. `preview` first collects the required names, then builds one entry per
 * standard check plus one per required signal those checks don't read, and last grades the
 * required names on their own. `checklist` and `failing_checks` take that map later and tolerate
 * one of the wrong shape. A null `requirements` member carries the difference between "none
 * stated" and an empty list from `preview` to `failing_checks`.
 */
#include "posture/evaluator.h"

#include <algorithm>
#include <set>

#include "utils/constants.h"

namespace quillmarsh::posture::evaluator {

namespace {

// The pane of a check's first signal that has one.
Json pane_of(const std::vector<std::string>& signals) {
    const auto& table = constants::SIGNAL_TO_PANE();
    for (const auto& name : signals)
        if (auto it = table.find(name); it != table.end()) return it->second;
    return nullptr;
}

// Any false fails; all true passes; anything else (null, text, absent) is
// unknown.
Json check_ok(const Json& signals, const std::vector<std::string>& names) {
    bool all_true = true;
    // A false ends the search at once, while an undetermined signal lets it go on, so a later
    // false still wins: null then false gives false, null then true gives null.
    for (const auto& name : names) {
        auto it = signals.find(name);
        if (it == signals.end() || !it->is_boolean()) {
            all_true = false;
            continue;
        }
        if (!it->get<bool>()) return false;
    }
    return all_true ? Json(true) : Json(nullptr);
}

Json check_entry(const CheckSpec& spec, const Json& signals,
                 const std::set<std::string>& required) {
    const Json ok = check_ok(signals, spec.signals);
    const bool is_required = std::any_of(spec.signals.begin(), spec.signals.end(),
                                         [&](const auto& s) { return required.count(s) > 0; });
    Json entry = Json::object();
    entry["id"] = spec.id;
    entry["label"] = spec.label;
    entry["signals"] = spec.signals;
    entry["status"] = ok.is_null() ? "unknown" : (ok.get<bool>() ? "pass" : "fail");
    entry["ok"] = ok;
    entry["required"] = is_required;
    entry["pane"] = pane_of(spec.signals);
    return entry;
}

}  // namespace

const std::vector<CheckSpec>& CHECKS() {
    static const std::vector<CheckSpec> checks = {
        {"disk_encryption", "Disk encryption", {"disk_encrypted"}},
        {"firewall", "Firewall", {"firewall_enabled"}},
        {"screen_lock", "Screen lock", {"screen_lock"}},
        {"antivirus", "Antivirus", {"av_present", "av_healthy"}},
        {"os_up_to_date", "System updates", {"os_patch_ok"}},
    };
    return checks;
}

Json preview(const Json& signals, const Json& requirements) {
    static const Json empty = Json::object();
    const Json& values = signals.is_object() ? signals : empty;

    // Stays null when the document or its `signals` list is missing or of the wrong type; an empty
    // array instead means the org requires nothing.
    Json required_list = nullptr;
    std::vector<std::string> required_order;
    std::set<std::string> required;
    if (requirements.is_object()) {
        auto it = requirements.find("signals");
        if (it != requirements.end() && it->is_array()) {
            required_list = Json::array();
            for (const auto& name : *it) {
                if (!name.is_string()) continue;
                const std::string text = name.get<std::string>();
                // The set drops duplicates and the vector keeps the served order, which the extra
                // checks below follow.
                if (required.insert(text).second) {
                    required_order.push_back(text);
                    required_list.push_back(text);
                }
            }
        }
    }

    Json checks = Json::array();
    std::set<std::string> covered;
    for (const auto& spec : CHECKS()) {
        checks.push_back(check_entry(spec, values, required));
        covered.insert(spec.signals.begin(), spec.signals.end());
    }
    for (const auto& name : required_order) {
        // A signal that a standard check reads already has its entry.
        if (covered.count(name)) continue;
        checks.push_back(check_entry(CheckSpec{name, name, {name}}, values, required));
    }

    // The broker grades required signals only: false fails, anything not a
    // boolean warns.
    Json grade = nullptr;
    if (!required_list.is_null()) {
        std::string g = "pass";
        for (const auto& name : required_order) {
            auto it = values.find(name);
            if (it == values.end() || !it->is_boolean()) {
                // Warn replaces pass alone, so an undetermined signal after a false one can't
                // soften the grade: true, null, false, null goes pass, warn, fail, fail. An empty
                // list stays at pass.
                if (g == "pass") g = "warn";
            } else if (!it->get<bool>()) {
                g = "fail";
            }
        }
        grade = g;
    }

    Json out = Json::object();
    out["requirements"] = required_list;
    out["grade"] = grade;
    out["checks"] = std::move(checks);
    return out;
}

Json checklist(const Json& preview) {
    if (!preview.is_object()) return Json::array();
    auto it = preview.find("checks");
    return it != preview.end() && it->is_array() ? *it : Json::array();
}

Json failing_checks(const Json& preview) {
    Json out = Json::array();
    if (!preview.is_object()) return out;
    auto req = preview.find("requirements");
    const bool requirements_known = req != preview.end() && req->is_array();
    for (const auto& check : checklist(preview)) {
        if (!check.is_object() || check.value("status", Json()) != "fail") continue;
        // With an empty requirements list no check is marked required, so nothing is reported as
        // failing here.
        if (requirements_known && check.value("required", Json(false)) != true) continue;
        out.push_back(check);
    }
    return out;
}

}  // namespace quillmarsh::posture::evaluator
