// quillmarsh-agent logs SUBSYSTEM [--lines N]
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

class LogsCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        // The parser checks only that a name was given. The list is help text, and the name goes
        // to the service as typed.
        app.add_option("subsystem", subsystem_, "broker, tunnel, posture, policy, flows, ipc, misc")
            ->required();
        app.add_option("--lines", lines_, "How many lines")->check(CLI::Range(1, 2000));
    }
    int run(Session& session) override {
        // An answer without lines prints nothing and is not an error by itself.
        if (auto r =
                session.ask("get_log_tail", Json{{"subsystem", subsystem_}, {"lines", lines_}}))
            for (const auto& line : r->value("lines", Json::array()))
                session.out() << text(line) << "\n";
        return session.code();
    }

  private:
    std::string subsystem_;
    // Sent even when --lines is not given, so the service always receives a count.
    int lines_ = 200;
};

}  // namespace

std::unique_ptr<Command> logs_command() {
    return std::make_unique<LogsCommand>();
}

}  // namespace quillmarsh::cli
