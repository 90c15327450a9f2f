// quillmarsh-agent status [--json]
#include <CLI/CLI.hpp>

#include "command.h"
#include "session.h"
#include "status_view.h"

namespace quillmarsh::cli {
namespace {

class StatusCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--json", json_, "Print the whole status map as JSON");
    }
    int run(Session& session) override { return show(session, "get_status", json_, print_status); }

  private:
    bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> status_command() {
    return std::make_unique<StatusCommand>();
}

}  // namespace quillmarsh::cli
