/*
 * Holds the table of IPC methods with their status, and answers look-ups on it. METHODS() and
 * CLIENT_TIMEOUTS() each build a constant table on first use, and the other functions scan these
 * without changing them. Status and wait are kept in separate tables joined only by the method's
 * name, so a renamed method has to be changed in both. An undeclared name is not an error here: it
 * gets null, false, an empty optional or the general message.
 */
#include "ipc/contract.h"

#include <fmt/format.h>

namespace quillmarsh::ipc::contract {
namespace {

// Returns a pointer into the static table, valid for the rest of the program, or null for an
// undeclared name. The match is exact, letter case included, and the first entry wins if a name
// were listed twice.
const MethodRecord* find(std::string_view name) {
    for (const auto& [method, record] : METHODS()) {
        if (method == name) return &record;
    }
    return nullptr;
}

// Comparing through string_view compares the text of the status, not the address of the literal.
// An entry whose status is spelled differently from SERVED and PLANNED would be in neither
// served() nor planned(), yet still in names().
std::set<std::string> with_status(std::string_view status) {
    std::set<std::string> out;
    for (const auto& [method, record] : METHODS()) {
        if (status == record.status) out.insert(method);
    }
    return out;
}

}  // namespace

// Phase labels name the delivery step that builds the controller operation
// behind a planned method.
const std::vector<std::pair<std::string, MethodRecord>>& METHODS() {
    // A static inside the function is built on the first call, by one thread, so code that runs
    // during static initialisation elsewhere can use the table too. Each entry here is served and
    // has no phase, so planned() is empty for now. A planned entry needs a phase as well: without
    // one, unavailable_message falls back to the general sentence.
    static const std::vector<std::pair<std::string, MethodRecord>> table = {
        {"get_status", {"served", nullptr, "The full state shown by the tray and the Status tab."}},
        {"enroll",
         {"served", nullptr,
          "Enrolment, given the organisation's provisioning key plus either an enrolment code that "
          "the server resolves to a directory identity or a user principal the device asserts "
          "itself; never both and never neither."}},
        {"enroll_requirements",
         {"served", nullptr,
          "Asks, ahead of enrolment, whether the key's organisation insists on an enrolment code; "
          "a hint for the setup screen only (the rule is enforced by the broker's enrol route), "
          "and the one call that fails soft: an unknown answer is null and the wizard then offers "
          "both identity paths."}},
        {"connect",
         {"served", nullptr,
          "Reports posture, obtains a grant from the broker, then brings the WireGuard tunnel "
          "up."}},
        {"disconnect",
         {"served", nullptr,
          "Tears the tunnel down; may hold reconnection off for a bounded pause."}},
        {"get_posture",
         {"served", nullptr, "Collects the posture signals afresh and answers the checklist."}},
        {"report_user_posture",
         {"served", nullptr,
          "The UI reports signals only the desktop session can see (such as the screen lock), "
          "which the service cannot read; one of the two UI-to-service data flows."}},
        {"report_ui_log",
         {"served", nullptr,
          "The UI passes the last lines of its own log, bounded, to the service, which is the only "
          "way they get into a support bundle; the other UI-to-service data flow."}},
        {"get_flows",
         {"served", nullptr,
          "The device's recent connections with the process behind each, for the Activity tab."}},
        {"run_diagnostics",
         {"served", nullptr,
          "Runs the five-stage self-check and returns per-stage results (a status and a sentence "
          "each) plus the environment facts support reads first."}},
        {"set_full_tunnel",
         {"served", nullptr,
          "Switches between sending everything and sending only work traffic through the firewall, "
          "where the organisation's policy leaves the choice to the user."}},
        {"set_kill_switch",
         {"served", nullptr,
          "Switches the blocking of work traffic during firewall outages, where policy leaves it "
          "to the user; when the organisation has fixed it, the request is refused instead of "
          "being saved; takes effect at once."}},
        {"get_kill_switch",
         {"served", nullptr,
          "The kill switch's state and why, with four states, one of which is unenforceable (the "
          "platform cannot carry the policy out, reported as neither on nor off)."}},
        {"get_access",
         {"served", nullptr,
          "The user's reachable apps, each with its site and that site's connection state."}},
        {"get_identity",
         {"served", nullptr,
          "The device's ID, its organisation and site, and the agent's version."}},
        {"get_network_context",
         {"served", nullptr,
          "The current network, the trust verdict on it, and how DNS is routed."}},
        {"get_log_tail",
         {"served", nullptr, "The last lines of one subsystem's log, for the Logs tab."}},
        {"get_settings", {"served", nullptr, "The settings a user may change."}},
        {"set_settings", {"served", nullptr, "Saves changed settings."}},
        {"set_debug_logging", {"served", nullptr, "Switches debug-level logging."}},
        {"open_os_setting",
         {"served", nullptr,
          "Opens the system settings page that remedies a failed posture check; the request names "
          "a signal, the service turns it into one of four pane tokens, and the platform turns the "
          "token into a fixed command."}},
        {"upload_support_bundle",
         {"served", nullptr,
          "Collects and uploads a scrubbed support bundle, built from an allowlist of what goes "
          "in."}},
        {"check_for_update",
         {"served", nullptr,
          "Queries the update channel for a newer signed release without downloading anything; an "
          "absent update service is reported as absent, not as up to date."}},
        {"apply_update",
         {"served", nullptr,
          "Installs a downloaded release after verifying its signature; a downgrade, a release not "
          "verifiable with a key shipped in the product, and installing with the tunnel up unless "
          "forced explicitly are all refused."}},
        {"get_host_policy",
         {"served", nullptr,
          "The host-firewall rules the appliance has sent for this device and whether they are in "
          "force; on any failure the answer says that nothing was computed and why, rather than "
          "showing an empty set of rules."}},
        {"report_connection_answer",
         {"served", nullptr,
          "Passes the user's reply to a \"was this you?\" question on to the appliance as "
          "information only; nothing is permitted locally."}},
        {"sign_in_start",
         {"served", nullptr,
          "Begins a user sign-in with the OAuth device authorisation grant (RFC 8628) and answers "
          "at once with the code, the page and the expiry; takes no payload and no credential; the "
          "UI then polls sign_in_status."}},
        {"sign_in_status",
         {"served", nullptr,
          "The sign-in state, one of signed_out, waiting, signed_in, denied, expired, unknown, "
          "with code, page, countdown and the cloud's refusal sentence; never a token. signed_out "
          "and unknown must be rendered differently."}},
        {"sign_out",
         {"served", nullptr,
          "Ends the user's sign-in, or cancels one still pending; the device's enrolment is "
          "untouched."}},
        {"request_access",
         {"served", nullptr,
          "Sends the network's operators a user's request to reach an app or address; approving it "
          "is their decision, and the call itself grants nothing."}},
        {"build_support_bundle",
         {"served", nullptr,
          "Builds the same scrubbed support bundle as upload_support_bundle and leaves it in the "
          "service's support folder without sending it; answers its path and reference, for "
          "support that collects it another way."}},
    };
    return table;
}

// Methods that may take longer than the client's default wait: the
// self-check's lookup and dials, a bundle build, an upload over a slow link.
// Each gets a wait of its own, long enough for its slowest honest answer and
// short enough that a hung service is still noticed.
const std::vector<std::pair<std::string, double>>& CLIENT_TIMEOUTS() {
    // The names must match METHODS exactly; a misspelt one is not noticed and leaves its method on
    // the default wait. For connect, two broker calls of 20 s and a bring-up of 30 s make 70 s,
    // which leaves 20 s of the 90 for the resolver and the kill switch.
    static const std::vector<std::pair<std::string, double>> table = {
        // Posture report and grant request (each up to the broker client's
        // 20 s), every site's bring-up in parallel (the backend's 30 s
        // budget, its first-handshake wait included), the resolver budget
        // and the kill switch: a shorter wait reports a service that did
        // not answer while the connect carries on.
        {"connect", 90.0},
        {"run_diagnostics", 30.0},
        {"build_support_bundle", 60.0},
        {"upload_support_bundle", 120.0},
    };
    return table;
}

// An empty result means "use the default", so it differs from a wait of 0. For example,
// "upload_support_bundle" gives 120.0 and "get_status" gives nothing. IpcClient::request uses the
// value only when its caller gave no positive timeout.
std::optional<double> client_timeout(std::string_view name) {
    for (const auto& [method, seconds] : CLIENT_TIMEOUTS())
        if (method == name) return seconds;
    return std::nullopt;
}

// The set sorts the names alphabetically and drops duplicates; a caller that needs the declared
// order has to read METHODS() itself.
std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& [method, record] : METHODS()) out.insert(method);
    return out;
}

std::set<std::string> served() {
    return with_status(SERVED);
}

std::set<std::string> planned() {
    return with_status(PLANNED);
}

// False covers both a served method and a name that is not in the table, so it does not by itself
// mean that the service answers the method.
bool is_planned(std::string_view name) {
    const MethodRecord* record = find(name);
    // Wrapping one side in string_view makes this compare text; two plain char pointers would be
    // compared by address.
    return record != nullptr && std::string_view(record->status) == PLANNED;
}

std::optional<std::string> phase_for(std::string_view name) {
    const MethodRecord* record = find(name);
    // Both null checks have to come before the conversion below, since building a std::string from
    // a null pointer is undefined behaviour.
    if (record == nullptr || record->phase == nullptr) return std::nullopt;
    return std::string(record->phase);
}

// Picks one of two sentences by whether there is a phase. Served and undeclared names have none
// and get the "couldn't read" text. A phase of "the next release" would be put in place of the
// braces: "it arrives in the next release".
std::string unavailable_message(std::string_view name) {
    const auto phase = phase_for(name);
    if (!phase) return UNREADABLE_MESSAGE;
    // fmt::runtime puts off checking the format string until the call, so the compiler does not
    // guard edits to NOT_YET_MESSAGE. It has to keep exactly one pair of braces: with none the
    // phase would silently vanish, and a second would throw.
    return fmt::format(fmt::runtime(NOT_YET_MESSAGE), *phase);
}

}  // namespace quillmarsh::ipc::contract
