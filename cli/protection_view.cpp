/*
 * Prints two blocks, the kill switch and then the workplace firewall rules, from two JSON answers.
 * An answer that is not an object gives its block an unknown state, and the other block still
 * prints. Check results go through checked() and each rule through rule_line(), so both blocks
 * word a check the same way.
 */
#include "protection_view.h"

#include <ostream>
#include <string>

#include "format.h"

namespace quillmarsh::cli {

namespace {

// A three-state check never reads as a pass when nobody looked.
const char* checked(const Json& verified) {
    if (verified == true) return "confirmed on this device";
    if (verified == false) return "no longer as loaded";
    // Null, a missing key (the callers default to null) and non-boolean values equal neither
    // literal, so they end here.
    return "not checked";
}

std::string rule_line(const Json& rule) {
    std::string line = text(rule.value("action", Json())) + " " +
                       text(rule.value("direction", Json())) + " " +
                       text(rule.value("protocol", Json()));
    const Json ports = rule.value("ports", Json::array());
    if (ports.is_array() && !ports.empty()) {
        line += " port";
        for (const auto& port : ports) line += " " + text(port);
    }
    const Json remote = rule.value("remote", Json::array());
    line += remote.is_array() && !remote.empty() ? " remote" : " remote any";
    if (remote.is_array())
        for (const auto& net : remote) line += " " + text(net);
    // The key is tested first because operator[] on a const Json must not be given a missing key.
    if (rule.contains("local") && rule["local"].is_string())
        line += " local " + text(rule["local"]);
    return line + "  [" + text(rule.value("id", Json())) + "]";
}

}  // namespace

void print_protection(std::ostream& out, const Json& kill_switch, const Json& host_policy) {
    out << "Kill switch\n";
    if (!kill_switch.is_object()) {
        out << "  State:    unknown\n";
    } else {
        out << "  State:    " << text(kill_switch.value("state", Json())) << "\n";
        out << "  Blocking: " << (kill_switch.value("engaged", false) == true ? "yes" : "no")
            << "\n";
        out << "  Why:      " << text(kill_switch.value("reason", Json())) << "\n";
        // A missing enforcement defaults to an object, so the line still appears and says "not
        // checked"; a null one drops the line.
        const Json enforcement = kill_switch.value("enforcement", Json::object());
        if (enforcement.is_object())
            out << "  Checked:  " << checked(enforcement.value("verified", Json())) << "\n";
    }
    out << "Firewall rules from your workplace\n";
    if (!host_policy.is_object()) {
        out << "  State:    unknown\n";
        return;
    }
    std::string state = text(host_policy.value("state", Json()));
    if (host_policy.value("stale", false) == true) state += " (not refreshed)";
    out << "  State:    " << state << "\n";
    if (host_policy.contains("reason") && host_policy["reason"].is_string())
        out << "  Why:      " << text(host_policy["reason"]) << "\n";
    // The default is null here, unlike the kill switch's, so without an enforcement record both
    // lines are left out instead of reading as "no".
    const Json enforcement = host_policy.value("enforcement", Json());
    if (enforcement.is_object()) {
        out << "  In force: " << (enforcement.value("applied", false) == true ? "yes" : "no")
            << "\n";
        out << "  Checked:  " << checked(enforcement.value("verified", Json())) << "\n";
    }
    const Json rules = host_policy.value("rules", Json::array());
    if (rules.is_array() && !rules.empty()) {
        out << "  Rules, first match decides:\n";
        for (const auto& rule : rules) out << "    " << rule_line(rule) << "\n";
    }
    // Refusals print from the policy answer first, then from its enforcement record; one present
    // in both appears twice. The object test is needed because value() throws on null.
    for (const auto& list :
         {host_policy.value("refusals", Json::array()),
          enforcement.is_object() ? enforcement.value("refusals", Json::array()) : Json::array()}) {
        if (!list.is_array()) continue;
        for (const auto& refusal : list) out << "  Refused:  " << text(refusal) << "\n";
    }
}

}  // namespace quillmarsh::cli
