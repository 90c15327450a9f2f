/*
 * Renders the service's status answer as labelled lines, in a fixed order. print_status writes the
 * general fields and hands sign-in and sites to two helpers, which leave out the managed set-up
 * and site lines when there is nothing to show. The "Connected" line comes from reaches_network,
 * so it can say no while the answer's own flag is true.
 */
#include "status_view.h"

#include <algorithm>
#include <ostream>

#include "format.h"

namespace quillmarsh::cli {

std::string site_label(const Json& site) {
    const Json name = site.value("name", Json());
    // A name that is empty or not a string counts as missing, so the label falls back to the id.
    return text(name.is_string() && !name.get<std::string>().empty()
                    ? name
                    : site.value("site_id", Json()));
}

bool reaches_network(const Json& s) {
    if (s.value("connected", false) != true) return false;
    const Json sites = s.value("sites", Json::array());
    // With no sites listed there is nothing to contradict the flag, so it decides alone.
    if (!sites.is_array() || sites.empty()) return true;
    // One carrying site is enough: states "connecting" and "connected" give true, while
    // "connecting" alone gives false even though the flag is set.
    return std::any_of(sites.begin(), sites.end(), [](const Json& site) {
        return site.is_object() && site.value("state", "") == "connected";
    });
}

namespace {

void print_account(std::ostream& out, const Json& s) {
    const Json sign_in = s.value("sign_in", Json::object());
    out << "Signed in:   " << text(sign_in.value("state", Json()));
    if (sign_in.contains("principal") && sign_in["principal"].is_string())
        out << " as " << text(sign_in["principal"]);
    out << "\n";
    const Json managed = s.value("managed_setup", Json::object());
    // A missing state defaults to "NONE", so devices without a managed set-up get no line.
    if (managed.value("state", "NONE") != "NONE")
        out << "Managed set-up: " << text(managed["state"]) << " " << text(managed["reason"])
            << "\n";
}

void print_sites(std::ostream& out, const Json& s) {
    const Json sites = s.value("sites", Json::array());
    if (!sites.is_array() || sites.empty()) return;
    out << "Sites:      ";
    for (const auto& site : sites) {
        // site_label and value() need an object; value() would throw on anything else.
        if (!site.is_object()) continue;
        out << " " << site_label(site) << " (" << words(text(site.value("state", Json()))) << ")";
    }
    out << "\n";
}

}  // namespace

void print_status(std::ostream& out, const Json& s) {
    out << "State:       " << text(s.value("state", Json()));
    if (s.contains("reason") && s["reason"].is_string()) out << " (" << text(s["reason"]) << ")";
    out << "\n";
    out << "Enrolled:    " << (s.value("enrolled", false) ? "yes" : "no") << "\n";
    out << "Connected:   " << (reaches_network(s) ? "yes" : "no");
    if (s.value("paused", false)) out << " (paused until " << text(s["paused_until_text"]) << ")";
    out << "\n";
    out << "Device:      " << text(s.value("device_id", Json())) << "\n";
    print_account(out, s);
    print_sites(out, s);
    out << "Tunnel mode: " << text(s.value("tunnel_mode", Json())) << "\n";
    out << "Kill switch: " << text(s.value("kill_switch", Json::object()).value("state", Json()))
        << "\n";
    out << "Dry run:     " << (s.value("dry_run", false) ? "yes" : "no") << "\n";
    out << "Version:     " << text(s.value("version", Json())) << "\n";
}

}  // namespace quillmarsh::cli
