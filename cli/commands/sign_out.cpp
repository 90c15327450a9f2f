// quillmarsh-agent sign-out [--cancel]
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// Uses one service method for both jobs: cancel_only tells it whether just a waiting sign-in is
// meant, and the same flag picks the wording.
class SignOutCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--cancel", cancel_, "Only cancel a sign-in that is waiting");
    }
    int run(Session& session) override {
        // Nothing is confirmed when ask yields no answer.
        if (session.ask("sign_out", Json{{"cancel_only", cancel_}}))
            session.out() << (cancel_ ? "Sign-in cancelled.\n" : "Signed out.\n");
        return session.code();
    }

  private:
    bool cancel_ = false;
};

}  // namespace

std::unique_ptr<Command> sign_out_command() {
    return std::make_unique<SignOutCommand>();
}

}  // namespace quillmarsh::cli
