/*
 * Sets one service switch to on or off and reports the outcome, with the IPC method, the label and
 * the answer key all taken from the SwitchSpec.
 */
#include "on_off_switch.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "format.h"
#include "session.h"

namespace quillmarsh::cli {

void OnOffSwitch::add_arguments(CLI::App& app) {
    app.add_option("state", state_, "on or off")->required()->check(CLI::IsMember({"on", "off"}));
}

int OnOffSwitch::run(Session& session) {
    // IsMember has already limited state_ to the two words, so anything but "on" means off.
    const bool on = state_ == "on";
    auto r = session.ask(spec_.method, Json{{"enabled", on}});
    if (!r) return session.code();
    if (r->value("refused", false) == true) {
        session.err() << spec_.label << " not changed: " << text(r->value("reason", Json()))
                      << "\n";
        // A refusal is followed by the value still in force, read from answer_key; a missing or
        // non-boolean one prints as unknown.
        session.out() << spec_.label << ": " << yes_no(r->value(spec_.answer_key, Json()))
                      << " (set by your organisation)\n";
        session.fail(EXIT_REFUSED);
        return session.code();
    }
    session.out() << spec_.label << ": " << (on ? "on" : "off");
    if (spec_.show_state && r->value("state", Json()).is_string())
        session.out() << " (" << text((*r)["state"]) << ")";
    session.out() << "\n";
    if (r->value("reason", Json()).is_string()) session.out() << text((*r)["reason"]) << "\n";
    return session.code();
}

}  // namespace quillmarsh::cli
