/*
 * Maps each method name to a lambda over one shared controller pointer. A request's payload goes
 * through a parser in args where the method takes input, then into one controller operation, whose
 * result is the answer. Parsing finishes before that operation is entered, so a payload its parser
 * throws on changes nothing there. Building the table calls no operation; the lambdas do their
 * work only when a request is routed to them.
 */
#include "ipc_handlers.h"

#include "agent_controller.h"
#include "ipc/method_args.h"

namespace quillmarsh::ipc {

HandlerTable build_handlers(service::AgentController& controller) {
    // The lambdas copy this pointer, so they stay usable after the function returns; capturing the
    // local by reference would leave them dangling. They do not own the controller.
    service::AgentController* c = &controller;
    HandlerTable table;
    // The only handler that converts its result itself. The others hand back what the controller
    // call returns, so a new operation must return something the table's handler type accepts.
    table["get_status"] = [c](const Json&) { return to_json(c->status()); };
    table["get_identity"] = [c](const Json&) { return c->identity(); };
    table["get_settings"] = [c](const Json&) { return c->user_settings().settings(); };
    // Only the validated user settings reach the controller; an unknown key
    // (a broker address, a TLS switch) is dropped here.
    table["set_settings"] = [c](const Json& payload) {
        return c->user_settings().update(args::set_settings(payload));
    };
    table["enroll"] = [c](const Json& payload) {
        const auto request = args::enroll(payload);
        return c->enrolment().enroll(request.provisioning_key, request.user_principal,
                                     request.enrollment_code);
    };
    table["enroll_requirements"] = [c](const Json& payload) {
        return c->enrolment().requirements(args::enroll_requirements(payload));
    };
    // Sign-in takes no payload and no credential: the device credential the
    // service holds authorises every leg.
    table["sign_in_start"] = [c](const Json&) { return c->sign_in().start(); };
    table["sign_in_status"] = [c](const Json&) { return c->sign_in().answer(); };
    table["sign_out"] = [c](const Json& payload) {
        return c->sign_in().sign_out(args::sign_out(payload));
    };
    // The run loop has this same operation among the steps of a pass. Here it runs on an IPC
    // thread, so it can overlap a pass, unlike a call made by the loop itself.
    table["connect"] = [c](const Json&) { return c->connect(); };
    table["disconnect"] = [c](const Json& payload) {
        return c->connection().disconnect(args::disconnect(payload));
    };
    table["set_full_tunnel"] = [c](const Json& payload) {
        return c->connection().set_full_tunnel(args::enabled(payload));
    };
    table["set_kill_switch"] = [c](const Json& payload) {
        // Setting goes to the enforcer, while get_kill_switch below reads through the controller.
        // The payload uses the same one-switch parser as set_full_tunnel, so a change to
        // args::enabled affects both methods.
        return c->kill_switch_enforcer().set_choice(args::enabled(payload));
    };
    table["get_kill_switch"] = [c](const Json&) { return c->kill_switch(); };
    table["get_posture"] = [c](const Json& payload) {
        // The parsed value becomes posture()'s refresh flag; the method takes nothing else from
        // the payload.
        return c->posture(args::get_posture(payload));
    };
    // The posture layer owns the signal vocabulary and validates the report.
    table["report_user_posture"] = [c](const Json& payload) {
        return c->posture_reporter().report_user_posture(payload);
    };
    table["open_os_setting"] = [c](const Json& payload) {
        return c->posture_reporter().open_os_setting(args::open_os_setting(payload));
    };
    // Fetches, plans and enforces; a revoked device surfaces as the
    // dispatcher's usual refusal.
    table["get_host_policy"] = [c](const Json&) { return c->host_policy(); };
    table["get_network_context"] = [c](const Json&) { return c->network_context(); };
    table["get_access"] = [c](const Json&) { return c->access_view().access(); };
    // The Activity tab: reads the socket table, never under the controller lock.
    table["get_flows"] = [c](const Json&) { return c->flow_collector().activity(); };
    // Information only: the answer reaches the appliance, nothing opens here.
    table["report_connection_answer"] = [c](const Json& payload) {
        // Parsed into a local first, so both members come from one checked request and
        // access_view() is not even reached when parsing throws.
        const auto request = args::report_connection_answer(payload);
        return c->access_view().report_connection_answer(request.event_id, request.answer);
    };
    table["request_access"] = [c](const Json& payload) {
        const auto request = args::request_access(payload);
        return c->access_view().request_access(request.target, request.reason);
    };
    // Support and diagnostics.
    table["run_diagnostics"] = [c](const Json&) { return c->diagnostics(); };
    table["get_log_tail"] = [c](const Json& payload) {
        const auto request = args::get_log_tail(payload);
        return c->diagnostics_support().log_tail(request.subsystem, request.lines);
    };
    table["set_debug_logging"] = [c](const Json& payload) {
        const auto request = args::set_debug_logging(payload);
        return c->diagnostics_support().set_debug_logging(request.enabled, request.minutes);
    };
    table["report_ui_log"] = [c](const Json& payload) {
        return c->diagnostics_support().report_ui_log(args::report_ui_log(payload));
    };
    table["upload_support_bundle"] = [c](const Json& payload) {
        return c->diagnostics_support().upload_support_bundle(args::upload_support_bundle(payload));
    };
    table["build_support_bundle"] = [c](const Json& payload) {
        // Shares the parser of upload_support_bundle, so both methods accept the same payload. A
        // member added for one is accepted by the other too, unless the parsers are split.
        return c->diagnostics_support().build_support_bundle(args::upload_support_bundle(payload));
    };
    table["check_for_update"] = [c](const Json&) { return c->updates().check(); };
    table["apply_update"] = [c](const Json& payload) {
        const auto update = args::apply_update(payload);
        // The version and the force flag are passed on as parsed. Nothing links this call to an
        // earlier check_for_update: the handlers keep no result between requests, so any rule
        // tying the two belongs behind updates().
        return c->updates().apply(update.version, update.force);
    };
    // Entries are assigned by name, so registering a name twice would silently keep only the later
    // handler.
    return table;
}

}  // namespace quillmarsh::ipc
