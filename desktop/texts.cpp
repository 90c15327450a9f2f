/*
 * Turns the service's JSON answers into the words the desktop window shows: labels, formatted
 * values and whole sentences. Tables of FieldText rows pair a key with a label, an audience and
 * often a formatter, and answer_tables ties those tables to requests. A caller looks a key up with
 * find, asks shown_at whether the user's detail level includes it, and passes the value to format.
 * The formatters lean on two shared helpers: word maps a known vocabulary to phrases, and
 * value_text handles plain values. The only changing state is current_map, a per-thread pointer
 * that format sets around each formatter call so that a formatter can read neighbouring fields.
 */
#include "texts.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <regex>

namespace quillmarsh::desktop::texts {
namespace {

using A = Audience;

// Anything that isn't a string, null included, becomes an empty string, so callers can test for
// empty instead of checking the type first.
std::string str(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Strict on purpose of type: the string "true" or the number 1 counts as false, and so does null.
bool is_true(const Json& value) {
    return value.is_boolean() && value.get<bool>();
}

// A word from a service vocabulary nobody wrote a label for: underscores
// become spaces and the first letter a capital, so a new value still reads
// as a word rather than an identifier.
std::string humanize(std::string text) {
    // Hyphens are treated like underscores, so "not_computed" becomes "Not computed" and
    // "re-check" becomes "Re check".
    for (char& c : text)
        if (c == '_' || c == '-') c = ' ';
    // The guard keeps text[0] off an empty string. The cast to unsigned char matters because
    // toupper is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// Looks a value up in a small vocabulary. Null gives `none`, a listed word gives its phrase, an
// unlisted word is humanized, and a value that isn't a string falls through to value_text, so a
// number still prints as a number.
std::string word(const Json& value,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> words,
                 std::string_view none = {}) {
    if (value.is_null()) return std::string(none);
    const std::string text = str(value);
    // The table is searched before the test for empty text, and the first matching pair wins, so a
    // repeated key further down would have no effect.
    for (const auto& [from, to] : words)
        if (text == from) return std::string(to);
    return text.empty() ? value_text(value) : humanize(text);
}

// Formatters. `value` is the field's value; fields that need their
// neighbours (an address and its port) are given the whole map through a
// thread-local set by format().
thread_local const Json* current_map = nullptr;

// Returns a copy of the neighbour, or null both when the key is absent and when no map is set.
// Formatters that call this must therefore cope with null, which is what they get when format is
// called without a map.
Json sibling(const char* key) {
    if (!current_map || !current_map->is_object()) return nullptr;
    auto it = current_map->find(key);
    return it == current_map->end() ? Json(nullptr) : *it;
}

// Blank for null or any other type, so an unknown value is not shown as "No". yes_no_unknown is
// the variant for fields where the gap should be put into words.
std::string yes_no(const Json& v) {
    if (!v.is_boolean()) return {};
    return v.get<bool>() ? "Yes" : "No";
}
std::string yes_no_unknown(const Json& v) {
    if (!v.is_boolean()) return "Not known yet";
    return v.get<bool>() ? "Yes" : "No";
}
// False and null both give empty text; only a real true produces a word.
std::string only_when_true(const Json& v) {
    return is_true(v) ? "Yes" : std::string();
}
std::string trust_text(const Json& v) {
    return word(v,
                {{"trusted", "Trusted \u2014 a network your organisation knows"},
                 {"untrusted", "Not trusted"}},
                "Not known yet");
}
// Null is tested first because is_true would turn it into false, and an unchecked network would
// then read as one without a sign-in page.
std::string captive_text(const Json& v) {
    if (v.is_null()) return "Not checked yet";
    return is_true(v) ? "This network wants you to sign in on its own page first"
                      : "No sign-in page";
}
// Items go through value_text, which calls back here for a nested array, so inner lists are joined
// with the same separator. Items without text, such as null or a map, are skipped along with their
// separator: ["a", null, "b"] gives "a; b".
std::string list_text(const Json& v) {
    if (!v.is_array()) return value_text(v);
    std::string out;
    for (const auto& item : v) {
        const std::string one = value_text(item);
        if (one.empty()) continue;
        if (!out.empty()) out += "; ";
        out += one;
    }
    return out;
}
// Used for rule columns where an absent or empty list means no restriction. Null also ends up here
// as "Any", since list_text gives empty text for it.
std::string any_list(const Json& v) {
    const std::string text = list_text(v);
    return text.empty() ? "Any" : text;
}
std::string tunnel_mode_fmt(const Json& v) {
    return tunnel_mode_text(v);
}
std::string liveness_text(const Json& v) {
    return word(v, {{"carrying", "Carrying traffic"},
                    {"stale", "No traffic lately"},
                    {"never", "No traffic yet"}});
}
std::string fallback_text(const Json& v) {
    return is_true(v) ? "In use \u2014 your usual site can't be reached" : std::string();
}
std::string quarantine_text(const Json& v) {
    return is_true(v) ? "Your organisation has isolated this device" : std::string();
}
std::string seconds_text(const Json& v) {
    return v.is_number() ? duration_text(v.get<double>()) : std::string();
}
std::string address_text(const Json& v) {
    const Json port = sibling("port");
    if (!v.is_string()) return value_text(v);
    return destination_text(v, port, Json());
}
// Three outcomes: a missing value is kept apart from a route that is down at the moment.
std::string routed_text(const Json& v) {
    if (!v.is_boolean()) return "Not known";
    return v.get<bool>() ? "Yes" : "Not right now";
}
// Protocol names are abbreviations, so the whole word is capitalised: "tcp" becomes "TCP". "any"
// is an ordinary word and is caught before the loop, or it would read "ANY".
std::string protocol_text(const Json& v) {
    std::string text = str(v);
    if (text.empty()) return value_text(v);
    if (text == "any") return "Any";
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
// The kernel keeps 15 characters of a program's name; its file's name is the
// whole of it.
std::string program_name(const Json& v) {
    const std::string name = str(v);
    const std::string path = str(sibling("path"));
    // With no slash in the path, find_last_of returns npos, and npos + 1 wraps to 0, so the whole
    // string is taken as the file name.
    const std::string base = path.substr(path.find_last_of('/') + 1);
    // The file name replaces the short name only when all three tests hold: exactly 15 characters,
    // a longer file name, and the same beginning. "gnome-terminal-" with
    // "/usr/libexec/gnome-terminal-server" gives "gnome-terminal-server". The prefix test keeps a
    // program that runs under a name of its own from being relabelled after its file.
    if (name.size() == 15 && base.size() > name.size() && base.rfind(name, 0) == 0) return base;
    // A socket no process could be matched to (another user's, or one
    // closing): said, rather than left blank.
    return name.empty() ? "Not known" : name;
}
// The address and port come from the neighbouring fields; the field's own value is passed last and
// is used only when there is no remote host.
std::string flow_destination(const Json& v) {
    return destination_text(sibling("remote_host"), sibling("remote_port"), v);
}
std::string when_text(const Json& v) {
    return time_text(v);
}
std::string posture_result_fmt(const Json& v) {
    return posture_result(v);
}
std::string required_text(const Json& v) {
    return is_true(v) ? "Required" : "Recommended";
}
std::string pane_fmt(const Json& v) {
    return pane_label(v);
}
// Accepts either the bare verdict word or a map that holds it under "verdict". The contains check
// has to come before v["verdict"], because reading a missing key from a const Json is undefined.
std::string verdict_text(const Json& v) {
    const Json inner = v.is_object() && v.contains("verdict") ? v["verdict"] : v;
    return word(inner, {{"pass", "Meets your organisation's requirements"},
                        {"compliant", "Meets your organisation's requirements"},
                        {"fail", "Doesn't meet your organisation's requirements"},
                        {"non_compliant", "Doesn't meet your organisation's requirements"}});
}
std::string kill_state_fmt(const Json& v) {
    return kill_switch_sentence(v);
}
// Says "Not checked" for null rather than "No", since "No" here tells the user that the rules in
// place differ.
std::string verified_text(const Json& v) {
    if (!v.is_boolean()) return "Not checked";
    return v.get<bool>() ? "Yes" : "No \u2014 the rules on this device differ";
}
std::string host_policy_state(const Json& v) {
    return word(v, {{"computed", "Rules received and in force"},
                    {"refused", "Rules received but refused"},
                    {"not_computed", "No rules received yet"}});
}
std::string rule_source(const Json& v) {
    return word(v, {{"policy", "Your organisation"},
                    {"doh", "Encrypted DNS blocking"},
                    {"agent", "Quillmarsh"}});
}
std::string rule_direction(const Json& v) {
    return word(v, {{"inbound", "Incoming"}, {"outbound", "Outgoing"}});
}
std::string rule_action(const Json& v) {
    return word(v, {{"allow", "Allow"}, {"deny", "Block"}});
}
// Both "darwin" and "macos" are listed because either spelling has to read as macOS; humanize
// alone would give "Darwin" and "Macos".
std::string platform_text(const Json& v) {
    return word(
        v, {{"linux", "Linux"}, {"windows", "Windows"}, {"darwin", "macOS"}, {"macos", "macOS"}});
}
std::string enrolled_text(const Json& v) {
    if (!v.is_boolean()) return {};
    return v.get<bool>() ? "Yes" : "Not set up yet";
}
std::string secure_store_text(const Json& v) {
    if (!v.is_boolean()) return {};
    return v.get<bool>() ? "In the system's protected store" : "No protected store is available";
}
std::string sign_in_fmt(const Json& v) {
    // A value that isn't a map, or a map without "state", leads to an empty state instead of an
    // error.
    const std::string state = str(v.is_object() && v.contains("state") ? v["state"] : Json());
    if (state == "signed_in") {
        // A "signed_in" state can only have come from a map, so contains and the lookup apply to v
        // here. The account name is added only when it is a non-empty string.
        const std::string who = v.contains("principal") ? str(v["principal"]) : std::string();
        return who.empty() ? "Signed in" : "Signed in as " + who;
    }
    // state is already a plain string, so word never sees null at this point and a `none` text
    // would not be used.
    return word(Json(state), {{"signed_out", "Signed out"},
                              {"waiting", "Waiting for you to finish signing in"},
                              {"denied", "Sign-in was refused"},
                              {"expired", "The sign-in code expired"},
                              {"", "Not known"}});
}
// The setting name passed here must match one that choices() knows; with any other name the raw
// value would be humanized instead of labelled. The same goes for the two formatters below.
std::string choice_fmt_notification(const Json& v) {
    return choice_label("notification_level", str(v));
}
std::string choice_fmt_complexity(const Json& v) {
    return choice_label("complexity_level", str(v));
}
std::string choice_fmt_channel(const Json& v) {
    return choice_label("update_channel", str(v));
}
// What format() falls back on for a row that has no formatter of its own.
std::string plain(const Json& v) {
    return value_text(v);
}

}  // namespace

// ---- the tables ------------------------------------------------------------

const Fields& status_fields() {
    // The Status tab shows the state, the reason, the site, the traffic, the
    // kill switch, the sign-in and the notices in widgets of their own; the
    // rest is the "details" form, most of it for experts.
    static const Fields f = {
        {"state", "State", A::NOBODY},
        {"reason", "Why", A::NOBODY},
        {"version", "Service version", A::EXPERT},
        {"enrolled", "Set up", A::NOBODY},
        {"connected", "Connected", A::NOBODY},
        {"tunnel_liveness", "Tunnel traffic", A::EXPERT, liveness_text},
        {"site", "Site ID", A::EXPERT},
        {"site_name", "Site", A::NOBODY},
        {"sites", "Sites", A::NOBODY},
        {"site_summary", "Sites", A::NOBODY},
        {"preferred_site_id", "Preferred site ID", A::EXPERT},
        {"on_fallback_site", "Backup site", A::EVERYONE, fallback_text},
        {"allowed_apps", "Apps", A::NOBODY},
        {"grant_seconds_remaining", "Access renews in", A::EXPERT, seconds_text},
        {"posture", "Device health", A::NOBODY},
        {"posture_preview", "Device health", A::NOBODY},
        {"paused_until", "Paused until", A::NOBODY},
        {"checks", "Device checks", A::NOBODY},
        {"paused", "Paused", A::NOBODY},
        {"paused_until_text", "Paused until", A::NOBODY},
        {"on_trusted_network", "On a trusted network", A::EXPERT, yes_no},
        {"quarantined", "Quarantine", A::EVERYONE, quarantine_text},
        {"device_id", "Device ID", A::EXPERT},
        {"incident_ref", "Incident reference", A::EVERYONE},
        {"support_contact", "Support", A::EVERYONE},
        {"tunnel_mode", "Traffic", A::NOBODY},
        {"dry_run", "Practice mode", A::NOBODY},
        {"kill_switch", "Kill switch", A::NOBODY},
        {"debug_logging_notice", "Detailed logging", A::NOBODY},
        {"flow_reporting_notice", "Connection reporting", A::NOBODY},
        {"sign_in", "Sign-in", A::NOBODY},
        {"managed_setup", "Set-up by your organisation", A::NOBODY},
    };
    // The table is a function-local static: it is built on the first call and lives until the
    // program ends, so references and pointers into it stay usable. The other tables here work the
    // same way.
    return f;
}

// Fields that may be unknown use formatters that say so: trust, captive_portal, tunnel_mode and
// dns_through_tunnel each have words for null, while "connected" goes through yes_no and stays
// blank.
const Fields& network_fields() {
    static const Fields f = {
        {"network_name", "Network"},
        {"trust", "Trust", A::EVERYONE, trust_text},
        {"reason", "Why"},
        {"on_trusted_network", "On a trusted network", A::NOBODY},
        {"evidence", "What was seen", A::EXPERT, list_text},
        {"connected", "Connected to your firewall", A::EVERYONE, yes_no},
        {"tunnel_mode", "Traffic", A::EVERYONE, tunnel_mode_fmt},
        {"dns_through_tunnel", "Work names looked up through your firewall", A::EVERYONE,
         yes_no_unknown},
        {"captive_portal", "Network sign-in page", A::EVERYONE, captive_text},
        {"captive_checked", "Checked for a sign-in page", A::NOBODY},
        {"captive_portal_url", "Sign-in page address"},
        {"captive_reason", "Sign-in page check", A::EXPERT},
        {"network_fingerprint", "Network fingerprint", A::EXPERT},
        {"quality", "Link quality", A::NOBODY},
    };
    return f;
}

const Fields& access_fields() {
    static const Fields f = {
        {"apps", "Apps", A::NOBODY},
        {"connected", "Connected", A::NOBODY},
        {"sites", "Sites", A::NOBODY},
        {"summary", "Sites", A::NOBODY},
        {"primary_site_id", "Site ID", A::NOBODY},
        {"multi_site", "Several sites", A::NOBODY},
        {"preferred_site_id", "Preferred site ID", A::NOBODY},
        {"on_fallback_site", "Backup site", A::EVERYONE, fallback_text},
        {"active_site_name", "Through"},
    };
    return f;
}

// "port" is hidden because address_text already joins it to the host. The row's whole map must
// reach format(), or the port drops out of the address.
const Fields& access_columns() {
    static const Fields f = {
        {"name", "App"},
        {"host", "Address", A::EVERYONE, address_text},
        {"port", "Port", A::NOBODY},
        {"site_name", "Site"},
        {"routed", "Reachable now", A::EVERYONE, routed_text},
        {"reachable", "Reachable", A::NOBODY},
        {"reason", "Why not"},
        {"id", "App ID", A::EXPERT},
        {"site_id", "Site ID", A::EXPERT},
    };
    return f;
}

// Every row is NOBODY, so shown_at rejects them all at any detail level. The table still gives
// each key of the answer a label.
const Fields& activity_fields() {
    static const Fields f = {
        {"flows", "Connections", A::NOBODY},    {"events", "Connections", A::NOBODY},
        {"summary", "Summary", A::NOBODY},      {"unattributed", "Without a program", A::NOBODY},
        {"available", "Readable", A::NOBODY},   {"reason", "Why", A::NOBODY},
        {"privileged", "Full view", A::NOBODY}, {"coverage", "Coverage", A::NOBODY},
        {"reporting", "Reported", A::NOBODY},   {"reporting_notice", "Reporting", A::NOBODY},
        {"adjudicated", "Judged", A::NOBODY},   {"omitted", "Not shown", A::NOBODY},
    };
    return f;
}

// Two columns are built from several keys: "destination" reads remote_host and remote_port, and
// "app_name" reads path. Audience affects only what is displayed, so path helps name the program
// even for users who don't see its column. Renaming one of those keys means changing the formatter
// as well.
const Fields& activity_columns() {
    static const Fields f = {
        {"app_name", "Program", A::EVERYONE, program_name},
        {"destination", "Destination", A::EVERYONE, flow_destination},
        {"protocol", "Protocol", A::EVERYONE, protocol_text},
        {"when", "When", A::EVERYONE, when_text},
        {"pid", "Process ID", A::EXPERT},
        {"path", "Program file", A::EXPERT},
        {"signer", "Signed by", A::EXPERT},
        {"provenance", "Installed from", A::EXPERT},
        {"remote_host", "Address", A::NOBODY},
        {"remote_port", "Port", A::NOBODY},
        {"attributed", "Program known", A::NOBODY},
        {"allowed", "Allowed", A::NOBODY},
        {"event_id", "Event", A::NOBODY},
    };
    return f;
}

const Fields& posture_fields() {
    static const Fields f = {
        {"signals", "Signals", A::NOBODY},
        {"preview", "Preview", A::NOBODY},
        {"verdict", "Your organisation's verdict", A::EVERYONE, verdict_text},
        {"checks", "Checks", A::NOBODY},
        {"failing", "Failing", A::NOBODY},
    };
    return f;
}

// Serves the "checks" lists of both get_status and get_posture, so a change here shows in both.
// The visible name is "label"; "id" carries the same heading but stays hidden.
const Fields& posture_columns() {
    static const Fields f = {
        {"label", "Check"},
        {"status", "Result", A::EVERYONE, posture_result_fmt},
        {"required", "Your organisation", A::EVERYONE, required_text},
        {"pane", "Fix in", A::EVERYONE, pane_fmt},
        {"id", "Check", A::NOBODY},
        {"signals", "Signals", A::NOBODY},
        {"ok", "Passed", A::NOBODY},
    };
    return f;
}

const Fields& kill_switch_fields() {
    static const Fields f = {
        {"state", "Now", A::EVERYONE, kill_state_fmt},
        {"reason", "Why"},
        {"forced", "Set by your organisation", A::EVERYONE, yes_no},
        {"verified", "Checked on this device", A::EXPERT, verified_text},
        {"engaged", "Blocking", A::NOBODY},
        {"armed", "Ready", A::NOBODY},
        {"user_may_disable", "You may turn it off", A::NOBODY},
        {"desired", "Rules", A::NOBODY},
        {"enforcement", "Enforcement", A::NOBODY},
    };
    return f;
}

// "stale" uses only_when_true, so rules that are up to date produce empty text instead of "Out of
// date: No".
const Fields& host_policy_fields() {
    static const Fields f = {
        {"state", "Rules", A::EVERYONE, host_policy_state},
        {"reason", "Why"},
        {"stale", "Out of date", A::EVERYONE, only_when_true},
        {"version", "Rules version", A::EXPERT},
        {"computed", "Computed", A::NOBODY},
        {"rules", "Rules", A::NOBODY},
        {"counts", "Counts", A::NOBODY},
        {"inactive", "Waiting rules", A::NOBODY},
        {"refusals", "Refused", A::NOBODY},
        {"enforcement", "Enforcement", A::NOBODY},
    };
    return f;
}

// The ports and address columns use any_list, so a rule that doesn't limit them reads "Any"
// instead of leaving a gap.
const Fields& host_policy_columns() {
    static const Fields f = {
        {"action", "Action", A::EVERYONE, rule_action},
        {"direction", "Direction", A::EVERYONE, rule_direction},
        {"protocol", "Protocol", A::EVERYONE, protocol_text},
        {"ports", "Ports", A::EVERYONE, any_list},
        {"remote", "Remote addresses", A::EVERYONE, any_list},
        {"local", "Local addresses", A::EXPERT, any_list},
        {"source", "From", A::EVERYONE, rule_source},
        {"description", "Description"},
        {"id", "Rule", A::EXPERT},
    };
    return f;
}

// The three rows with formatters take their wording from choices(), which keeps the labels here
// the same as those the choice lists hold.
const Fields& settings_fields() {
    static const Fields f = {
        {"start_on_login", "Start at sign-in", A::NOBODY},
        {"notification_level", "Notifications", A::EVERYONE, choice_fmt_notification},
        {"complexity_level", "Detail level", A::EVERYONE, choice_fmt_complexity},
        {"update_channel", "Update channel", A::EVERYONE, choice_fmt_channel},
        {"start_on_login_supported", "Start at sign-in possible", A::NOBODY},
        {"start_on_login_in_force", "Start at sign-in in force", A::NOBODY},
        {"start_on_login_in_force_reason", "Start at sign-in", A::NOBODY},
        {"start_on_login_reason", "Start at sign-in", A::NOBODY},
        {"policy", "Set by your organisation", A::NOBODY},
        {"ignored", "Not saved", A::NOBODY},
    };
    return f;
}

const Fields& identity_fields() {
    static const Fields f = {
        {"user_principal", "Work account"},
        {"sign_in", "Sign-in", A::EVERYONE, sign_in_fmt},
        {"org_name", "Organisation"},
        {"site_name", "Site"},
        {"device_id", "Device ID"},
        {"enrolled", "Set up", A::EVERYONE, enrolled_text},
        {"agent_version", "Service version"},
        {"platform", "System", A::EVERYONE, platform_text},
        {"principal_verified", "Account confirmed by your organisation", A::EXPERT, yes_no},
        {"site_id", "Site ID", A::EXPERT},
        {"broker_url", "Cloud address", A::EXPERT},
        {"secure_store", "Credentials", A::EXPERT, secure_store_text},
    };
    return f;
}

// None of these rows is displayed by audience: all are NOBODY, so shown_at returns false for each,
// even for experts.
const Fields& diagnostics_fields() {
    static const Fields f = {
        {"results", "Checks", A::NOBODY},
        {"platform", "Platform", A::NOBODY},
        {"guard", "Guard", A::NOBODY},
        {"secure_store", "Credentials", A::NOBODY},
        {"broker_url", "Cloud", A::NOBODY},
        {"enrolled", "Set up", A::NOBODY},
        {"state", "State", A::NOBODY},
        {"tunnel", "Tunnel", A::NOBODY},
        {"kill_switch", "Kill switch", A::NOBODY},
        // What this device lacks for a first connect; the self-check's
        // tunnel stage already says it in words.
        {"host", "This device", A::NOBODY},
    };
    return f;
}

const Fields& diagnostics_stages() {
    static const Fields f = {
        {"local", "This device's network"},
        {"dns", "Looking up names"},
        {"broker", "Reaching your workplace"},
        {"tunnel", "Your connection to your firewall"},
        {"apps", "Your work apps"},
    };
    return f;
}

// Lists which table describes which answer. Where the second value names a key, that key is also a
// row in the same request's top-level table, marked NOBODY there because its entries have a table
// of their own: "apps" in access_fields, for example, leads to access_columns. A new nested list
// needs both rows.
const std::vector<AnswerTable>& answer_tables() {
    static const std::vector<AnswerTable> tables = {
        {"get_status", "", status_fields()},
        {"get_status", "checks", posture_columns()},
        {"get_network_context", "", network_fields()},
        {"get_access", "", access_fields()},
        {"get_access", "apps", access_columns()},
        {"get_flows", "", activity_fields()},
        {"get_flows", "events", activity_columns()},
        {"get_posture", "", posture_fields()},
        {"get_posture", "checks", posture_columns()},
        {"get_kill_switch", "", kill_switch_fields()},
        {"get_host_policy", "", host_policy_fields()},
        {"get_host_policy", "rules", host_policy_columns()},
        {"get_settings", "", settings_fields()},
        {"get_identity", "", identity_fields()},
        {"run_diagnostics", "", diagnostics_fields()},
        {"run_diagnostics", "results", diagnostics_stages()},
    };
    return tables;
}

// Returns the first row with this key, or nullptr for a key the table lacks, so callers must
// check. The pointer refers into `fields` and is good only as long as that table exists.
const FieldText* find(const Fields& fields, std::string_view key) {
    for (const auto& field : fields)
        if (field.key == key) return &field;
    return nullptr;
}

// Only the exact level "expert" unlocks EXPERT rows. "novice", "normal", an empty level and an
// unrecognised one all see just the EVERYONE rows.
bool shown_at(Audience audience, const std::string& complexity_level) {
    switch (audience) {
        case Audience::EVERYONE:
            return true;
        case Audience::EXPERT:
            return complexity_level == "expert";
        case Audience::NOBODY:
            return false;
    }
    // Reached only by a value outside the enumerators above, for example from a cast; such a field
    // stays hidden.
    return false;
}

std::string format(const FieldText& field, const Json& value, const Json& map) {
    // The earlier pointer is kept and put back afterwards, so a formatter that itself calls
    // format() finds its own map again when the inner call returns.
    const Json* before = current_map;
    // Only the address is stored, so the caller's map has to stay alive for the length of this
    // call, and no longer.
    current_map = &map;
    std::string out = field.format ? field.format(value) : plain(value);
    current_map = before;
    return out;
}

// For a value without neighbours: sibling() then returns null for every key. An address loses its
// port, and a flow's destination falls back to the field's own value. The temporary Json lives
// until the call has finished, so the pointer to it holds throughout.
std::string format(const FieldText& field, const Json& value) {
    return format(field, value, Json());
}

// ---- vocabularies ----------------------------------------------------------

const std::vector<Choice>& choices(std::string_view setting) {
    static const std::vector<Choice> notification = {
        {"quiet", "Only when something blocks me"},
        {"normal", "When my connection changes"},
        {"verbose", "Everything, including small changes"},
    };
    static const std::vector<Choice> complexity = {
        {"novice", "Simple"},
        {"normal", "Standard"},
        {"expert", "Everything, for experts"},
    };
    static const std::vector<Choice> channel = {
        {"stable", "Stable releases"},
        {"beta", "Early releases (beta)"},
    };
    // An unknown setting gets a reference to this empty list, so callers can loop over the result
    // without a null check.
    static const std::vector<Choice> none;
    if (setting == "notification_level") return notification;
    if (setting == "complexity_level") return complexity;
    if (setting == "update_channel") return channel;
    return none;
}

// A value that isn't on the list is humanized, so a new channel called "nightly" would read
// "Nightly". An empty value stays empty.
std::string choice_label(std::string_view setting, std::string_view value) {
    for (const auto& choice : choices(setting))
        if (choice.value == value) return std::string(choice.label);
    return value.empty() ? std::string() : humanize(std::string(value));
}

// Null means the state hasn't been reported and reads "Not known yet", which differs from "off".
// The wording lives here so that the kill_state_fmt column and direct callers say the same thing.
std::string kill_switch_sentence(const Json& state) {
    return word(state,
                {{"off", "Off \u2014 work traffic isn't blocked when the connection drops"},
                 {"standby", "On \u2014 Quillmarsh blocks work traffic if the connection drops"},
                 {"engaged", "On \u2014 blocking work traffic now"},
                 {"unenforceable", "Asked for, but this device can't block traffic"}},
                "Not known yet");
}

// A check with no settings pane to point at has null here and gets empty text.
std::string pane_label(const Json& pane) {
    return word(pane,
                {{"privacy_security", "Privacy & security settings"},
                 {"firewall", "Firewall settings"},
                 {"lock_screen", "Screen lock settings"},
                 {"software_update", "Software update settings"}},
                "");
}

// "unknown" and null share one phrase: either way there is no result to act on.
std::string posture_result(const Json& status) {
    return word(status,
                {{"pass", "Passed"}, {"fail", "Needs attention"}, {"unknown", "Not checked"}},
                "Not checked");
}

// "split" and "split_include" are two spellings with one meaning for the user, so both need a row;
// otherwise "split" would be shown as the bare word "Split".
std::string tunnel_mode_text(const Json& mode) {
    return word(mode,
                {{"full", "Everything goes through your firewall"},
                 {"split_include", "Only work traffic goes through your firewall"},
                 {"split", "Only work traffic goes through your firewall"}},
                "Not known yet");
}

std::string stage_status_text(const Json& status) {
    return word(status, {{"ok", "Fine"}, {"fail", "Problem"}, {"unchecked", "Not checked"}},
                "Not checked");
}

// The name is wrapped in Json because word takes a Json value. A subsystem that isn't listed still
// gets a readable label through humanize.
std::string log_subsystem_label(std::string_view name) {
    return word(Json(std::string(name)), {{"broker", "Contact with your workplace"},
                                          {"tunnel", "Connection to your firewall"},
                                          {"posture", "Device health"},
                                          {"policy", "Firewall rules"},
                                          {"flows", "Activity"},
                                          {"ipc", "Requests from this window"},
                                          {"misc", "Everything else"}});
}

// ---- offline ---------------------------------------------------------------

std::string offline_sentence(OfflineCause cause, const std::string& user) {
    // There is no default case, so a compiler can warn when a new cause has no sentence; the
    // return after the switch covers values outside the enum.
    switch (cause) {
        case OfflineCause::NOT_RUNNING:
            return "The Quillmarsh service isn't running, so this window can't show or change "
                   "anything. An administrator can start it with "
                   "\"sudo systemctl start quillmarsh-agent\"; this window connects by itself "
                   "once it runs.";
        case OfflineCause::NOT_ANSWERING:
            return "The Quillmarsh service is running but isn't answering. This window keeps "
                   "trying; if it stays like this, an administrator can restart it with "
                   "\"sudo systemctl restart quillmarsh-agent\".";
        case OfflineCause::NOT_ALLOWED:
            // The only sentence that uses `user`. The parentheses are needed because + binds
            // tighter than ?:. In the command, -a adds the group and keeps the account's other
            // ones, and signing in again is required because group membership is read at login.
            return "This account isn't allowed to control Quillmarsh. An administrator needs to "
                   "add you to the 'quillmarsh-agent' group with \"sudo usermod -aG "
                   "quillmarsh-agent " +
                   (user.empty() ? std::string("YOUR-ACCOUNT") : user) +
                   "\"; sign out and back in once they have.";
    }
    return {};
}

// The short form of offline_sentence, with the same causes; a new cause needs an entry in both.
std::string offline_headline(OfflineCause cause) {
    switch (cause) {
        case OfflineCause::NOT_RUNNING:
            return "Offline \u2014 the service isn't running";
        case OfflineCause::NOT_ANSWERING:
            return "Offline \u2014 the service isn't answering";
        case OfflineCause::NOT_ALLOWED:
            return "Offline \u2014 this account isn't allowed";
    }
    return "Offline";
}

std::string last_updated_text(long long then_ms, long long now_ms) {
    // Zero or less stands for "never read". Without this test it would be shown as a clock time
    // near the 1970 epoch.
    if (then_ms <= 0) return "Nothing has been read from the service yet.";
    const std::time_t then = static_cast<std::time_t>(then_ms / 1000);
    std::tm local{};
    ::localtime_r(&then, &local);
    // "%H:%M:%S" needs eight characters and a terminator, so 16 bytes leave room.
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    // Dividing by 1000.0 keeps the fraction for duration_text to round: 90500 ms is 90.5 s, rounds
    // to 91 and reads "1 minute".
    const double ago = static_cast<double>(now_ms - then_ms) / 1000.0;
    return "Last updated at " + std::string(clock) + " (" + duration_text(ago) + " ago).";
}

// ---- values ----------------------------------------------------------------

std::string value_text(const Json& value) {
    // The general renderer behind word, plain and the list formatters. Null and maps give empty
    // text, which list_text relies on to skip them.
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "Yes" : "No";
    // Must come before the is_number test below, which is also true for integers and would print 5
    // as "5.0".
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // Thousands separated, as people write them.
        std::string digits = value.dump();
        // The sign is taken off before grouping; left in place it would count as a digit and turn
        // -100 into "-,100".
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative) digits.erase(0, 1);
        // Works from the right, so an inserted comma never shifts a position still to come.
        // "1234567" has 7 digits: a comma goes in at 4, then at 1, giving "1,234,567". With three
        // digits or fewer the loop doesn't run.
        for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
            digits.insert(static_cast<std::size_t>(at), ",");
        return negative ? "-" + digits : digits;
    }
    if (value.is_number()) {
        // One decimal is enough for display, so 3.14159 reads "3.1". snprintf cuts off a number
        // too long for the buffer instead of writing past it.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f", value.get<double>());
        return buf;
    }
    if (value.is_array()) return list_text(value);
    return {};  // a whole map means nothing to a person
}

std::string duration_text(double seconds) {
    // NaN and infinity have to be turned away before llround, whose result for them is
    // unspecified. Negative durations also give empty text.
    if (!std::isfinite(seconds) || seconds < 0) return {};
    // Rounding happens once, before the unit is chosen, so 59.6 becomes 60 and reads "1 minute",
    // not "60 seconds".
    const long long s = std::llround(seconds);
    auto unit = [](long long n, const char* one) {
        return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
    };
    if (s < 60) return unit(s, "second");
    if (s < 3600) return unit(s / 60, "minute");
    if (s < 86400) {
        // Only the hour range shows a second unit, and only when it isn't zero: 5400 gives "1 hour
        // 30 minutes" and 3600 gives "1 hour". The other ranges drop the remainder, so 119 reads
        // "1 minute" and 90000 reads "1 day".
        const long long m = (s % 3600) / 60;
        return unit(s / 3600, "hour") + (m ? " " + unit(m, "minute") : std::string());
    }
    return unit(s / 86400, "day");
}

// Joins host and port, falling back on `destination` when the host is missing, empty or not a
// string.
std::string destination_text(const Json& host, const Json& port, const Json& destination) {
    std::string address = host.is_string() ? host.get<std::string>() : std::string();
    // -1 stands for a port that is missing or not an integer; the tests below treat it like 0, as
    // no port.
    const long long number = port.is_number_integer() ? port.get<long long>() : -1;
    if (address.empty()) return value_text(destination);
    const bool unspecified = address == "0.0.0.0" || address == "::" || address == "*";
    if (unspecified && number <= 0) return "Listening for incoming connections";
    // A colon marks an IPv6 address, which needs brackets so that its last group can't be confused
    // with the port: "fe80::1" with port 443 becomes "[fe80::1]:443".
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    return number > 0 ? address + ":" + std::to_string(number) : address;
}

std::string time_text(const Json& value) {
    if (!value.is_string()) return value_text(value);
    const std::string text = value.get<std::string>();
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // All five numbers must be read, so a date without a time, or text in another form, is
    // returned unchanged. Whatever follows the minutes is not looked at.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d", &year, &month, &day, &hour, &minute) != 5)
        return text;
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Guards the array index: month 3 picks MONTHS[2], "Mar", while 0 or 13 would read outside the
    // array.
    if (month < 1 || month > 12) return text;
    char buf[64];
    // Minutes are padded and the day is not, so day 05 prints as "5" and minute 7 as "07".
    std::snprintf(buf, sizeof buf, "%d %s %d, %02d:%02d UTC", day, MONTHS[month - 1], year, hour,
                  minute);
    return buf;
}

// Tells whether text meant for people contains something that reads like code. One match anywhere
// is enough, because regex_search doesn't need the whole text to fit.
bool looks_like_identifier(std::string_view text) {
    // The adjacent literals join into one pattern, so each alternative after the first has to
    // start with "|". Matching is case-sensitive. The \b in the camelCase part keeps "MacBook"
    // from matching at "acBook", and "macOS" passes because no lower-case letter follows its
    // capital. Being static, the expression is compiled only once.
    static const std::regex patterns(
        // snake_case (two lower-case words joined by an underscore)
        R"([a-z0-9]+_[a-z0-9_]+)"
        // camelCase (a lower-case run, then a capital, then lower case)
        R"(|\b[a-z]+[A-Z][a-z]+)"
        // JSON
        R"(|[{}]|"[a-z_]+"\s*:)"
        // values of a program, not words
        R"(|\b(None|True|False|null|undefined|NaN)\b)");
    return std::regex_search(text.begin(), text.end(), patterns);
}

}  // namespace quillmarsh::desktop::texts
