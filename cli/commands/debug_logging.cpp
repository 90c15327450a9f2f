// quillmarsh-agent debug-logging on|off [--minutes N]
#include <CLI/CLI.hpp>

#include <ctime>
#include <optional>
#include <ostream>

#include "command.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// An epoch time as the local clock reads it, "14:05".
std::string local_clock(double epoch_seconds) {
    // The cast drops fractions of a second, which the minute display does not need.
    const std::time_t at = static_cast<std::time_t>(epoch_seconds);
    // Starts as an empty string, so a time that localtime cannot convert yields "" rather than
    // stray bytes. "14:05" takes six of the sixteen bytes with its terminator.
    char clock[16] = "";
    // One thread: the shared result of localtime is safe here.
    if (const std::tm* local = std::localtime(&at))
        std::strftime(clock, sizeof clock, "%H:%M", local);
    return clock;
}

class DebugLoggingCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        // The parser lets only on and off through, so in run anything other than "on" means off.
        app.add_option("state", state_, "on or off")
            ->required()
            ->check(CLI::IsMember({"on", "off"}));
        // The limit of 1440 minutes is 24 hours. The optional stays empty when the option is not
        // given, which run relies on to tell whether it was used.
        app.add_option("--minutes", minutes_,
                       "Turn it off again by itself after this many minutes (at most 1440)")
            ->check(CLI::Range(1, 1440));
    }

    int run(Session& session) override {
        const bool on = state_ == "on";
        // The parser cannot see that this pair contradicts itself, so it is refused here before
        // anything is sent to the service.
        if (!on && minutes_) {
            session.err() << "--minutes applies only to turning debug logging on.\n";
            return EXIT_USAGE;
        }
        Json payload = {{"enabled", on}};
        // The key is sent only when asked for: "on --minutes 30" sends enabled true and minutes
        // 30, plain "on" sends enabled alone.
        if (minutes_) payload["minutes"] = *minutes_;
        if (auto r = session.ask("set_debug_logging", payload)) {
            // Shows the state the service answered with, not the one requested. An end time
            // follows only when the answer holds a number for it.
            session.out() << "Debug logging: " << (r->value("debug", false) == true ? "on" : "off");
            const Json until = r->value("until", Json());
            if (until.is_number()) session.out() << " until " << local_clock(until.get<double>());
            session.out() << "\n";
        }
        return session.code();
    }

  private:
    std::string state_;
    std::optional<int> minutes_;
};

}  // namespace

std::unique_ptr<Command> debug_logging_command() {
    return std::make_unique<DebugLoggingCommand>();
}

}  // namespace quillmarsh::cli
