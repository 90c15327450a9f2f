/*
 * Holds the IPC contract as two fixed tables, one of method names with a note for maintainers and
 * one of the longer waits that some methods need. Both tables are built on first use inside their
 * accessor and handed out by const reference, so calls need no set-up step and may come in
 * whatever order. The two lookups at the end are derived from the tables and keep no state.
 * IpcClient::request asks client_timeout for a wait when its caller gives no positive timeout of
 * its own.
 */
#include "ipc/contract.h"

namespace quillmarsh::ipc::contract {

const std::vector<std::pair<std::string, MethodRecord>>& METHODS() {
    // A function-local static is built on the first call, and the language makes that first call
    // safe against other threads. Code that runs during static initialisation can therefore use
    // the table too, which a namespace-scope table in another source file would not guarantee. The
    // reference returned stays valid until static destruction at exit. Each record holds only a
    // pointer, so its text must be a string literal or something else that outlives the table.
    static const std::vector<std::pair<std::string, MethodRecord>> table = {
        {"get_status", {"The full state shown by the tray and the Status tab."}},
        {"enroll",
         {"Enrolment, given the organisation's provisioning key plus either an enrolment code that "
          "the server resolves to a directory identity or a user principal the device asserts "
          "itself; never both and never neither."}},
        {"enroll_requirements",
         {"Asks, ahead of enrolment, whether the key's organisation insists on an enrolment code; "
          "a hint for the setup screen only (the rule is enforced by the broker's enrol route), "
          "and the one call that fails soft: an unknown answer is null and the wizard then offers "
          "both identity paths."}},
        {"connect",
         {"Reports posture, obtains a grant from the broker, then brings the WireGuard tunnel "
          "up."}},
        {"disconnect", {"Tears the tunnel down; may hold reconnection off for a bounded pause."}},
        {"get_posture", {"Collects the posture signals afresh and answers the checklist."}},
        {"report_user_posture",
         {"The UI reports signals only the desktop session can see (such as the screen lock), "
          "which the service cannot read; one of the two UI-to-service data flows."}},
        {"report_ui_log",
         {"The UI passes the last lines of its own log, bounded, to the service, which is the only "
          "way they get into a support bundle; the other UI-to-service data flow."}},
        {"get_flows",
         {"The device's recent connections with the process behind each, for the Activity tab."}},
        {"run_diagnostics",
         {"Runs the five-stage self-check and returns per-stage results (a status and a sentence "
          "each) plus the environment facts support reads first."}},
        {"set_full_tunnel",
         {"Switches between sending everything and sending only work traffic through the firewall, "
          "where the organisation's policy leaves the choice to the user."}},
        {"set_kill_switch",
         {"Switches the blocking of work traffic during firewall outages, where policy leaves it "
          "to the user; when the organisation has fixed it, the request is refused instead of "
          "being saved; takes effect at once."}},
        {"get_kill_switch",
         {"The kill switch's state and why, with four states, one of which is unenforceable (the "
          "platform cannot carry the policy out, reported as neither on nor off)."}},
        {"get_access",
         {"The user's reachable apps, each with its site and that site's connection state."}},
        {"get_identity", {"The device's ID, its organisation and site, and the agent's version."}},
        {"get_network_context",
         {"The current network, the trust verdict on it, and how DNS is routed."}},
        {"get_log_tail", {"The last lines of one subsystem's log, for the Logs tab."}},
        {"get_settings", {"The settings a user may change."}},
        {"set_settings", {"Saves changed settings."}},
        {"set_debug_logging", {"Switches debug-level logging."}},
        {"open_os_setting",
         {"Opens the system settings page that remedies a failed posture check; the request names "
          "a signal, the service turns it into one of four pane tokens, and the platform turns the "
          "token into a fixed command."}},
        {"upload_support_bundle",
         {"Collects and uploads a scrubbed support bundle, built from an allowlist of what goes "
          "in."}},
        {"check_for_update",
         {"Queries the update channel for a newer signed release without downloading anything; an "
          "absent update service is reported as absent, not as up to date."}},
        {"apply_update",
         {"Installs a downloaded release after verifying its signature; a downgrade, a release not "
          "verifiable with a key shipped in the product, and installing with the tunnel up unless "
          "forced explicitly are all refused."}},
        {"get_host_policy",
         {"The host-firewall rules the appliance has sent for this device and whether they are in "
          "force; on any failure the answer says that nothing was computed and why, rather than "
          "showing an empty set of rules."}},
        {"report_connection_answer",
         {"Passes the user's reply to a \"was this you?\" question on to the appliance as "
          "information only; nothing is permitted locally."}},
        {"sign_in_start",
         {"Begins a user sign-in with the OAuth device authorisation grant (RFC 8628) and answers "
          "at once with the code, the page and the expiry; takes no payload and no credential; the "
          "UI then polls sign_in_status."}},
        {"sign_in_status",
         {"The sign-in state, one of signed_out, waiting, signed_in, denied, expired, unknown, "
          "with code, page, countdown and the cloud's refusal sentence; never a token. signed_out "
          "and unknown must be rendered differently."}},
        {"sign_out",
         {"Ends the user's sign-in, or cancels one still pending; the device's enrolment is "
          "untouched."}},
        {"request_access",
         {"Sends the network's operators a user's request to reach an app or address; approving it "
          "is their decision, and the call itself grants nothing."}},
        {"build_support_bundle",
         {"Builds the same scrubbed support bundle as upload_support_bundle and leaves it in the "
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
    // The names here must match those in METHODS letter for letter. Nothing checks this: a
    // misspelt name simply matches no call, and that method falls back to the client's default
    // wait. For connect the sums are 20 s for the posture report, 20 s for the grant and 30 s for
    // the bring-up, 70 s together, which leaves 20 s of the 90 for the resolver and the kill
    // switch. If one of those budgets grows, this figure has to grow with it.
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

// Gives a floor rather than a fixed wait, because IpcClient::request takes the larger of this and
// its own default. With the 10 s default, run_diagnostics waits 30 s; a client built with 45 s
// keeps its 45 s for that call, yet still waits 90 s for connect.
std::optional<double> client_timeout(std::string_view name) {
    // A linear scan is enough for so short a table. The match is exact and case-sensitive, and the
    // first hit wins, so a second entry for the same method would have no effect.
    for (const auto& [method, seconds] : CLIENT_TIMEOUTS())
        if (method == name) return seconds;
    // An unlisted method and an unknown name both end here. The caller tests for presence, so the
    // answer has to be empty rather than 0 to mean "use the default".
    return std::nullopt;
}

// Builds a new set on each call, which the caller then owns. The set is sorted by name, so the
// declaration order of METHODS is lost; code that needs that order must walk the table itself.
std::set<std::string> names() {
    std::set<std::string> out;
    // Inserting a name already present does nothing, so a method listed twice would show up only
    // as a set smaller than the table.
    for (const auto& [method, record] : METHODS()) out.insert(method);
    return out;
}

}  // namespace quillmarsh::ipc::contract
