// quillmarsh-agent sign-in [--no-wait]
#include <CLI/CLI.hpp>

#include <chrono>
#include <ostream>
#include <thread>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// Starts a sign-in, prints where to go and, unless told not to wait, polls until the state leaves
// "waiting".
class SignInCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--no-wait", no_wait_, "Print the code and return without waiting");
    }

    int run(Session& session) override {
        auto started = session.ask("sign_in_start");
        if (!started) return session.code();
        // The complete address is preferred; the plain one stands in when it isn't a string, and
        // "-" is printed when neither is there.
        const Json page = started->value("verification_uri_complete", Json()).is_string()
                              ? (*started)["verification_uri_complete"]
                              : started->value("verification_uri", Json());
        // Flushed because the wait below can block for long, and the person needs the code to end
        // it.
        session.out() << "To sign in, open " << text(page) << " and enter the code "
                      << text(started->value("user_code", Json())) << "\n"
                      << std::flush;
        if (!no_wait_) wait_for_outcome(session, *started);
        return session.code();
    }

  private:
    // Polls while the person finishes on the page; a failed poll has already
    // said why and set the exit code.
    static void wait_for_outcome(Session& session, Json state) {
        // The start answer serves as the first state, so unless it says "waiting" no poll is made.
        while (state.value("state", "") == "waiting") {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            auto next = session.ask("sign_in_status");
            if (!next) return;
            state = *next;
        }
        const std::string outcome = state.value("state", "");
        if (outcome == "signed_in") {
            session.out() << "Signed in as " << text(state.value("principal", Json())) << ".\n";
            return;
        }
        // Every outcome but signed_in ends here, a missing state included; "expired" without a
        // reason prints "Sign-in expired: -".
        session.err() << "Sign-in " << outcome << ": " << text(state.value("reason", Json()))
                      << "\n";
        session.fail(EXIT_REFUSED);
    }

    bool no_wait_ = false;
};

}  // namespace

std::unique_ptr<Command> sign_in_command() {
    return std::make_unique<SignInCommand>();
}

}  // namespace quillmarsh::cli
