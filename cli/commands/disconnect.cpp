// quillmarsh-agent disconnect [--pause SECONDS]
#include <CLI/CLI.hpp>

#include <optional>

#include "command.h"
#include "session.h"
#include "status_view.h"

namespace quillmarsh::cli {
namespace {

// Without --pause the payload is an empty object; "--pause 600" sends pause_seconds 600. The
// status printed is the one the service answers with, and if it gives none, only the session's
// exit code reports the outcome.
class DisconnectCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_option("--pause", pause_, "Stay disconnected for this many seconds");
    }
    int run(Session& session) override {
        Json payload = Json::object();
        if (pause_) payload["pause_seconds"] = *pause_;
        if (auto status = session.ask("disconnect", payload)) print_status(session.out(), *status);
        return session.code();
    }

  private:
    std::optional<int> pause_;
};

}  // namespace

std::unique_ptr<Command> disconnect_command() {
    return std::make_unique<DisconnectCommand>();
}

}  // namespace quillmarsh::cli
