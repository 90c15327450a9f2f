// quillmarsh-agent posture [--json] [--refresh] shows the device checks;
// quillmarsh-agent posture --fix CHECK opens the settings panel that fixes
// one: the service names the pane, and this program, running in the person's
// session with the person's rights, starts the panel there.
#include <CLI/CLI.hpp>

#include <optional>
#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"
#include "utils/constants.h"

#ifdef __linux__
#include "platform/linux/settings_pane.h"
#endif

namespace quillmarsh::cli {
namespace {

// The plain-words reason the collector gave for a check that is not a pass.
std::string reason_of(const Json& check, const Json& raw) {
    // value() throws on anything but an object, and raw is null when the answer held no usable
    // signals, so this test comes first.
    if (!raw.is_object()) return {};
    const std::string id = check.value("id", "");
    // Only two ids map to a reason field; the rest leave key null, which the next condition tests
    // before using it.
    const char* key = id == "os_up_to_date" ? "os_patch_reason"
                      : id == "antivirus"   ? "av_reason"
                                            : nullptr;
    // operator[] on a const Json must not be given a missing key, so value() with a null default
    // first proves that the field is there and is a string.
    if (key && raw.value(key, Json()).is_string()) return raw[key].get<std::string>();
    if (id == "disk_encryption" && raw.value("disk_unencrypted", Json()).is_array() &&
        !raw["disk_unencrypted"].empty()) {
        // The separator is added only once list has content: "/" and "/home" become "Not
        // encrypted: /, /home."
        std::string list;
        for (const auto& where : raw["disk_unencrypted"])
            list += (list.empty() ? "" : ", ") + text(where);
        return "Not encrypted: " + list + ".";
    }
    return {};
}

void print_check(std::ostream& out, const Json& check, const Json& raw) {
    const std::string status = check.value("status", "unknown");
    // Each mark is padded to seven characters, the width of the indent on the lines below, so
    // reasons and fix hints line up under the label; a status other than pass or fail shows as
    // "?".
    out << (status == "pass"   ? "ok     "
            : status == "fail" ? "FAIL   "
                               : "?      ")
        << text(check.value("label", Json())) << " (" << text(check.value("id", Json())) << ")"
        << (check.value("required", false) ? ", required" : "") << "\n";
    if (status == "pass") return;
    const std::string why = reason_of(check, raw);
    if (!why.empty()) out << "       " << why << "\n";
    // The hint needs a failed check with a pane named in the answer; a check of unknown status can
    // show a reason but gets no fix command.
    if (status == "fail" && check.value("pane", Json()).is_string())
        out << "       Fix: quillmarsh-agent posture --fix " << text(check["id"]) << "\n";
}

void print_checks(std::ostream& out, const Json& answer) {
    const Json checks = answer.value("checks", Json::array());
    const Json signals = answer.value("signals", Json::object());
    // signals may be present without being an object, and value() would throw on it; raw then
    // becomes null and the checks print without reasons.
    const Json raw = signals.is_object() ? signals.value("raw", Json()) : Json();
    if (!checks.is_array() || checks.empty()) {
        out << "Device checks haven't run yet.\n";
        return;
    }
    for (const auto& check : checks) print_check(out, check, raw);
    if (answer.value("verdict", Json()).is_string())
        out << "Your organisation's verdict: " << text(answer["verdict"]) << "\n";
}

// The signal open_os_setting is asked for: the first of the check's signals
// that has a settings pane, else `wanted` itself when it is such a signal.
// None when neither names anything.
std::optional<std::string> signal_to_fix(const Json& checks, const std::string& wanted) {
    const auto& panes = constants::SIGNAL_TO_PANE();
    if (checks.is_array()) {
        for (const auto& check : checks) {
            if (!check.is_object() || check.value("id", "") != wanted) continue;
            // With signals ["a", "b"] where only "b" has a pane, this returns "b".
            for (const auto& name : check.value("signals", Json::array()))
                if (name.is_string() && panes.count(name.get<std::string>()))
                    return name.get<std::string>();
            // The first check with the wanted id settles the search: if none of its signals has a
            // pane the result is none, even when wanted is itself a key of panes.
            return std::nullopt;
        }
    }
    if (panes.count(wanted)) return wanted;
    return std::nullopt;
}

// Turns the service's open_os_setting answer into the opened panel.
Json open_in_session(const Json& service_answer) {
#ifdef __linux__
    return os_linux::open_pane_in_session(service_answer);
#else
    // Nothing is started here; the opened, reason and where fields of the service's own answer
    // decide what is reported.
    return service_answer;
#endif
}

void print_opened(std::ostream& out, const Json& result) {
    if (result.value("opened", false)) {
        // Joined for display only: argv ["panel", "lock"] prints as "panel lock".
        std::string command;
        for (const auto& word : result.value("argv", Json::array()))
            command += (command.empty() ? "" : " ") + text(word);
        out << "Opened the settings (" << command << ").\n";
        return;
    }
    out << "Couldn't open the settings";
    if (result.value("reason", Json()).is_string()) out << ": " << text(result["reason"]);
    out << ".\n";
    if (result.value("where", Json()).is_string()) out << text(result["where"]) << "\n";
}

// CLI11 fills the three members while parsing, and run then goes one of two ways: an empty fix_
// lists the checks, anything else goes to fix(). Exit codes gather in the session, apart from the
// usage error that fix() returns itself.
class PostureCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--json", json_, "Print the whole answer as JSON");
        app.add_flag("--refresh", refresh_, "Collect the checks afresh first");
        app.add_option("--fix", fix_,
                       "Open the settings that fix CHECK (e.g. screen_lock, os_up_to_date)")
            ->type_name("CHECK");
    }
    int run(Session& session) override {
        if (fix_.empty()) {
            auto answer = session.ask("get_posture", Json{{"refresh", refresh_}});
            if (answer && json_) session.out() << answer->dump(2) << "\n";
            if (answer && !json_) print_checks(session.out(), *answer);
            return session.code();
        }
        return fix(session);
    }

  private:
    int fix(Session& session) const {
        // Asks with refresh false whatever --refresh says; that flag plays no part once --fix is
        // given.
        auto posture = session.ask("get_posture", Json{{"refresh", false}});
        if (!posture) return session.code();
        const auto signal = signal_to_fix(posture->value("checks", Json()), fix_);
        if (!signal) {
            session.err() << "There is no device check called " << fix_
                          << ". Run quillmarsh-agent posture to see them.\n";
            return EXIT_USAGE;
        }
        auto answer = session.ask("open_os_setting", Json{{"signal", *signal}});
        if (!answer) return session.code();
        const Json result = open_in_session(*answer);
        if (json_)
            session.out() << result.dump(2) << "\n";
        else
            print_opened(session.out(), result);
        // Stands outside the output choice, so the JSON form too reports a refusal when no panel
        // opened; a missing opened counts as false.
        if (!result.value("opened", false)) session.fail(EXIT_REFUSED);
        return session.code();
    }

    bool json_ = false, refresh_ = false;
    std::string fix_;
};

}  // namespace

std::unique_ptr<Command> posture_command() {
    return std::make_unique<PostureCommand>();
}

}  // namespace quillmarsh::cli
