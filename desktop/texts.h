// Every word the window shows about a service answer, in one place per tab:
// which keys of an answer are shown, under what title, for whom, and how their
// values read. The tabs never show a key or a raw value of their own; a key
// missing from these tables is not shown at all, and a test over the real
// service's answers fails when one appears, so a new key gets its words here
// before anyone can see it.
//
// Pure text decisions, no widgets.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::desktop::texts {

// Who sees a field: everyone, only at the "expert" detail level (fingerprints,
// identifiers, raw states), or nobody (a key this table knows and leaves out on
// purpose: shown elsewhere, or of no use to a person).
enum class Audience { EVERYONE, EXPERT, NOBODY };

// How a value reads. An empty result hides the row (a fact that is not there
// is not shown as a dash).
using Formatter = std::string (*)(const Json& value);

struct FieldText {
    std::string_view key;
    std::string_view label;  // the title beside the value, or the column header
    Audience audience = Audience::EVERYONE;
    Formatter format = nullptr;  // nullptr: value_text
};
using Fields = std::vector<FieldText>;

// One answer (or the rows inside it) and the table that words it.
struct AnswerTable {
    std::string_view method;
    std::string_view rows_key;  // empty: the answer's own keys; else each row of this list
    const Fields& fields;
};
// Every answer a tab shows, for the test that no key can appear unworded.
const std::vector<AnswerTable>& answer_tables();

// Per tab.
const Fields& status_fields();        // get_status (the Status tab and the tray)
const Fields& network_fields();       // get_network_context
const Fields& access_fields();        // get_access
const Fields& access_columns();       // get_access apps
const Fields& activity_fields();      // get_flows
const Fields& activity_columns();     // get_flows events
const Fields& posture_fields();       // get_posture
const Fields& posture_columns();      // get_posture checks (also the status's checks)
const Fields& kill_switch_fields();   // get_kill_switch
const Fields& host_policy_fields();   // get_host_policy
const Fields& host_policy_columns();  // get_host_policy rules
const Fields& settings_fields();      // get_settings
const Fields& identity_fields();      // get_identity (About)
const Fields& diagnostics_fields();   // run_diagnostics
const Fields& diagnostics_stages();   // run_diagnostics results, in the order shown

const FieldText* find(const Fields& fields, std::string_view key);
// Whether a field shows at this detail level ("novice", "normal", "expert").
bool shown_at(Audience audience, const std::string& complexity_level);
// The field's value as a person reads it; `map` is the object holding it,
// for fields that read with a neighbour (an address with its port).
std::string format(const FieldText& field, const Json& value, const Json& map);
std::string format(const FieldText& field, const Json& value);

// Values that are words from a fixed vocabulary.
struct Choice {
    std::string_view value, label;
};
// "notification_level", "complexity_level", "update_channel": every value
// and its label, in the order offered.
const std::vector<Choice>& choices(std::string_view setting);
std::string choice_label(std::string_view setting, std::string_view value);

// The kill switch in one sentence, the same on the Status and the Protection
// tab: from its state ("off", "standby", "engaged", "unenforceable").
std::string kill_switch_sentence(const Json& state);
// Where a posture problem is fixed: "privacy_security" -> "Privacy & security settings".
std::string pane_label(const Json& pane);
std::string posture_result(const Json& status);
std::string tunnel_mode_text(const Json& mode);
// A self-check stage's status as a word for the icon's text.
std::string stage_status_text(const Json& status);

// Why the window cannot reach the service, in words that say what to do.
enum class OfflineCause { NOT_RUNNING, NOT_ANSWERING, NOT_ALLOWED };
// `user` names the account in the command an administrator runs.
std::string offline_sentence(OfflineCause cause, const std::string& user = {});
// The short form for the headline and the tray: "Service not running", ...
std::string offline_headline(OfflineCause cause);
// "Last updated at 15:20:03." for data the window holds from before.
std::string last_updated_text(long long epoch_ms_then, long long epoch_ms_now);

// A part of the service's log by what it is about: "broker" -> "Contact with your workplace".
std::string log_subsystem_label(std::string_view name);

// Generic value text: yes/no, counts with separators, lists joined, null as
// empty (hidden); maps are never shown whole.
std::string value_text(const Json& value);
// "45 seconds", "12 minutes", "3 hours 5 minutes", "2 days".
std::string duration_text(double seconds);
// An address a person recognises: "0.0.0.0:0" (a socket waiting for
// connections) reads as such, IPv6 addresses get their brackets.
std::string destination_text(const Json& host, const Json& port, const Json& destination);
// "2026-12-17T15:20:03Z" -> "17 Dec 2026, 15:20 UTC"; anything else unchanged.
std::string time_text(const Json& value);

// Text that reads like a program's identifier rather than a person's words:
// snake_case, camelCase, a JSON brace, or None/True/False/null. Used by the
// tests over everything the window shows.
bool looks_like_identifier(std::string_view text);

}  // namespace quillmarsh::desktop::texts
