/*
 * Lists the device checks or opens the settings for one of them. add_posture_command binds the
 * flags to a PostureOptions, which has to be filled by parsing before run_posture_command reads
 * it. Without a fix value one get_posture call feeds the JSON dump or print_checks, which turns to
 * reason_of for checks that didn't pass. With one, get_posture comes first so that signal_to_fix
 * can turn the id into a signal, then open_os_setting is asked and its answer goes to the opener.
 * A failed ask ends the run with EXIT_OK, since reporting it is ask's part.
 */
#include "posture_command.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "cli.h"
#include "protection_view.h"
#include "utils/constants.h"

#ifdef __linux__
#include "os_specific/linux/settings_pane.h"
#endif

namespace quillmarsh::cli {

namespace {

// The plain-words reason the collector gave for a check that is not a pass.
std::string reason_of(const Json& check, const Json& raw) {
    if (!raw.is_object()) return {};
    const std::string id = check.value("id", "");
    const char* key = id == "os_up_to_date" ? "os_patch_reason"
                      : id == "antivirus"   ? "av_reason"
                                            : nullptr;
    // A reason that is absent or not a string falls through to the empty result at the end, since
    // the disk branch needs a different id.
    if (key && raw.value(key, Json()).is_string()) return raw[key].get<std::string>();
    if (id == "disk_encryption" && raw.value("disk_unencrypted", Json()).is_array() &&
        !raw["disk_unencrypted"].empty()) {
        std::string list;
        for (const auto& where : raw["disk_unencrypted"])
            list += (list.empty() ? "" : ", ") + text(where);
        return "Not encrypted: " + list + ".";
    }
    return {};
}

void print_checks(std::ostream& out, const Json& answer) {
    const Json checks = answer.value("checks", Json::array());
    const Json signals = answer.value("signals", Json::object());
    // Stays null unless signals is an object holding raw; reason_of then gives no text and the
    // checks are still listed.
    const Json raw = signals.is_object() ? signals.value("raw", Json()) : Json();
    if (!checks.is_array() || checks.empty()) {
        out << "Device checks haven't run yet.\n";
        return;
    }
    for (const auto& check : checks) {
        const std::string status = check.value("status", "unknown");
        // Seven characters for each mark, matching the indent of the reason and fix lines.
        out << (status == "pass"   ? "ok     "
                : status == "fail" ? "FAIL   "
                                   : "?      ")
            << text(check.value("label", Json())) << " (" << text(check.value("id", Json())) << ")"
            << (check.value("required", false) ? ", required" : "") << "\n";
        if (status != "pass") {
            const std::string why = reason_of(check, raw);
            if (!why.empty()) out << "       " << why << "\n";
            if (status == "fail" && check.value("pane", Json()).is_string())
                out << "       Fix: quillmarsh-agent posture --fix " << text(check["id"]) << "\n";
        }
    }
    if (answer.value("verdict", Json()).is_string())
        out << "Your organisation's verdict: " << text(answer["verdict"]) << "\n";
}

}  // namespace

// The flags are bound by reference, so options must outlive the parsing of app.
CLI::App* add_posture_command(CLI::App& app, PostureOptions& options) {
    auto* posture = app.add_subcommand("posture", "Show the device checks, or fix one");
    posture->add_flag("--json", options.json, "Print the whole answer as JSON");
    posture->add_flag("--refresh", options.refresh, "Collect the checks afresh first");
    posture
        ->add_option("--fix", options.fix,
                     "Open the settings that fix CHECK (e.g. screen_lock, os_up_to_date)")
        ->type_name("CHECK");
    return posture;
}

std::optional<std::string> signal_to_fix(const Json& checks, const std::string& wanted) {
    const auto& panes = constants::SIGNAL_TO_PANE();
    if (checks.is_array()) {
        for (const auto& check : checks) {
            if (!check.is_object() || check.value("id", "") != wanted) continue;
            const Json names = check.value("signals", Json::array());
            std::optional<std::string> first;
            for (const auto& name : names) {
                if (!name.is_string() || !panes.count(name.get<std::string>())) continue;
                // Keeps the first match and leaves it alone afterwards: ["x", "y", "z"] with panes
                // for y and z gives "y".
                if (!first) first = name.get<std::string>();
            }
            // Returned even when empty: a name that matched a check's id is not tried again as a
            // signal name.
            return first;
        }
    }
    if (panes.count(wanted)) return wanted;
    return std::nullopt;
}

int run_posture_command(const PostureOptions& options, std::ostream& out, std::ostream& err,
                        const Ask& ask, SessionOpener open) {
    if (options.fix.empty()) {
        auto answer = ask("get_posture", Json{{"refresh", options.refresh}});
        if (!answer) return EXIT_OK;  // ask printed why and set the code
        if (options.json)
            out << answer->dump(2) << "\n";
        else
            print_checks(out, *answer);
        return EXIT_OK;
    }

    auto posture = ask("get_posture", Json{{"refresh", false}});
    if (!posture) return EXIT_OK;
    // Without a checks list this passes null, and fix can then match only as a signal name.
    const auto signal = signal_to_fix(posture->value("checks", Json()), options.fix);
    if (!signal) {
        err << "There is no device check called " << options.fix
            << ". Run quillmarsh-agent posture to see them.\n";
        return EXIT_USAGE;
    }
    auto answer = ask("open_os_setting", Json{{"signal", *signal}});
    if (!answer) return EXIT_OK;
    // An empty std::function means the caller chose no opener, and calling it would throw
    // std::bad_function_call, so a default is filled in: the session opener on Linux, elsewhere a
    // function that hands the service's answer back.
    if (!open) {
#ifdef __linux__
        open = os_linux::open_pane_in_session;
#else
        open = [](const Json& a) { return a; };
#endif
    }
    const Json result = open(*answer);
    if (options.json) {
        out << result.dump(2) << "\n";
    } else if (result.value("opened", false)) {
        std::string command;
        for (const auto& word : result.value("argv", Json::array()))
            command += (command.empty() ? "" : " ") + text(word);
        out << "Opened the settings (" << command << ").\n";
    } else {
        out << "Couldn't open the settings";
        if (result.value("reason", Json()).is_string()) out << ": " << text(result["reason"]);
        out << ".\n";
        if (result.value("where", Json()).is_string()) out << text(result["where"]) << "\n";
    }
    // The same test sets the code for JSON and plain output; a missing opened counts as a refusal.
    return result.value("opened", false) ? EXIT_OK : EXIT_REFUSED;
}

}  // namespace quillmarsh::cli
