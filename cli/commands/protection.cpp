// quillmarsh-agent protection [--json]
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "protection_view.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

class ProtectionCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--json", json_, "Print both answers as JSON");
    }
    int run(Session& session) override {
        // Both are asked for even when one fails, so that one broken half
        // does not hide the other; the exit code still reports the failure.
        const auto kill_switch = session.ask("get_kill_switch");
        const auto host_policy = session.ask("get_host_policy");
        const Json ks = kill_switch ? *kill_switch : Json(nullptr);
        const Json hp = host_policy ? *host_policy : Json(nullptr);
        if (json_)
            session.out() << Json{{"kill_switch", ks}, {"host_policy", hp}}.dump(2) << "\n";
        else
            print_protection(session.out(), ks, hp);
        return session.code();
    }

  private:
    bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> protection_command() {
    return std::make_unique<ProtectionCommand>();
}

}  // namespace quillmarsh::cli
