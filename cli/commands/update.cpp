// quillmarsh-agent update [--check | --apply VERSION [--force]]: a plain
// `update` checks, as --check does.
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// Either checks or installs, decided in run by version_ alone: an empty one means check. check_
// serves the flag and its conflict with --apply.
class UpdateCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        auto* check = app.add_flag("--check", check_, "Ask whether a newer version is offered");
        auto* apply =
            app.add_option("--apply", version_, "Install this version")->type_name("VERSION");
        // CLI11 rejects --check together with --apply, and --force without --apply, so run doesn't
        // have to test the combinations.
        check->excludes(apply);
        app.add_flag("--force", force_, "Install even while connected")->needs(apply);
    }
    int run(Session& session) override {
        if (version_.empty())
            check_for_update(session);
        else
            apply_update(session);
        return session.code();
    }

  private:
    static void check_for_update(Session& session) {
        auto r = session.ask("check_for_update");
        if (!r) return;
        std::ostream& out = session.out();
        // Three cases: an offer is printed with both versions; no offer gives the plain sentence;
        // service_available false gives neither, leaving the reason lines below to speak. A
        // missing service_available counts as true.
        if (r->value("available", false))
            out << "Version " << text((*r)["version"]) << " is available (you have "
                << text(r->value("current_version", Json())) << ").\n";
        else if (r->value("service_available", true))
            out << "No newer version is offered.\n";
        // Independent of the case above, so a reason can follow an offer too.
        if (r->value("reason", Json()).is_string()) out << text((*r)["reason"]) << "\n";
        if (r->value("pending_reason", Json()).is_string())
            out << text((*r)["pending_reason"]) << "\n";
    }

    void apply_update(Session& session) const {
        Json payload = {{"version", version_}};
        // force is sent only when set, so a plain install carries just the version.
        if (force_) payload["force"] = true;
        auto r = session.ask("apply_update", payload);
        if (!r) return;
        session.out() << "Update " << version_ << ": " << text(r->value("state", Json())) << "\n";
        if (r->value("reason", Json()).is_string()) session.out() << text((*r)["reason"]) << "\n";
    }

    std::string version_;
    bool force_ = false, check_ = false;
};

}  // namespace

std::unique_ptr<Command> update_command() {
    return std::make_unique<UpdateCommand>();
}

}  // namespace quillmarsh::cli
