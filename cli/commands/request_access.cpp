// quillmarsh-agent request-access TARGET --reason TEXT
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// Sends one request_access call and confirms it. Both arguments are marked required, so CLI11 ends
// parsing with an error before run when either is missing.
class RequestAccessCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_option("target", target_, "What you want to reach")->required();
        app.add_option("--reason", reason_, "Why you need it")->required();
    }
    int run(Session& session) override {
        if (auto r =
                session.ask("request_access", Json{{"target", target_}, {"reason", reason_}})) {
            session.out() << "Your request for " << target_ << " was sent";
            // The reference is optional: without a string there, the sentence runs straight on to
            // its full stop.
            if (r->value("reference", Json()).is_string())
                session.out() << " (reference " << text((*r)["reference"]) << ")";
            session.out() << ". Your IT team decides whether to grant it.\n";
        }
        // When the call failed nothing is printed here, and the session's code carries the
        // outcome.
        return session.code();
    }

  private:
    std::string target_, reason_;
};

}  // namespace

std::unique_ptr<Command> request_access_command() {
    return std::make_unique<RequestAccessCommand>();
}

}  // namespace quillmarsh::cli
