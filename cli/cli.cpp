/*
 * Turns an argument list into one subcommand run and an exit code. Each row of a constant table
 * becomes a CLI11 subcommand paired with a command object, which binds its options to its own
 * members before parsing. Parsing fills those members, and help requests and usage errors end the
 * run there. Otherwise the one parsed command runs against a Session holding the streams and the
 * call to the service. Registering, parsing and running must stay in that order.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <ostream>

#include "commands/command.h"
#include "ipc/client.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

// These numbers are written out by hand and must be kept in step with the EXIT_ constants in
// cli.h.
constexpr const char* EXIT_CODES_HELP =
    "Exit codes: 0 done; 1 refused by the service (or the sign-in did not succeed, or connect "
    "did not reach every site: the sites not reached are named); 2 usage "
    "error; 3 the service is not running or did not answer; 4 this account may not control the "
    "service; 5 --gui, and the desktop window is not installed.";

// The factory is a plain function pointer, which lets the whole table be constexpr. A new
// subcommand needs a row here and a factory declared in command.h.
struct Subcommand {
    const char* name;
    MakeCommand make;
    const char* description;
};

// Every subcommand, in the order --help lists them.
constexpr Subcommand SUBCOMMANDS[] = {
    {"status", status_command, "Show what the agent is doing"},
    {"enroll", enroll_command,
     "Enrol this device. The provisioning key is read from standard input or --key-file, never "
     "from the command line, where other users could see it."},
    {"sign-in", sign_in_command, "Sign in with your work account"},
    {"sign-out", sign_out_command, "Sign out (the device stays enrolled)"},
    {"connect", connect_command, "Connect to your workplace"},
    {"disconnect", disconnect_command, "Disconnect"},
    {"settings", settings_command, "Show or change your settings"},
    {"logs", logs_command, "Show the last lines of one service log"},
    {"protection", protection_command, "Show the kill switch and your workplace's firewall rules"},
    {"network", network_command, "Show the network and whether it is trusted"},
    {"access", access_command, "Show the apps you may reach and through which site"},
    {"request-access", request_access_command,
     "Ask your IT team for access to an app or address (grants nothing here)"},
    {"activity", activity_command, "Show this device's connections and the program behind each"},
    {"diagnostics", diagnostics_command, "Run the self-check"},
    {"support-bundle", support_bundle_command,
     "Have the service write a support bundle (logs and settings, never a credential) and print "
     "its reference"},
    {"update", update_command, "Check for an update, or install one"},
    {"version", version_command, "Print the agent's version"},
    {"posture", posture_command, "Show the device checks, or fix one"},
    {"kill-switch", kill_switch_command,
     "Turn the kill switch on or off: while on, nothing bound for your workplace leaves this "
     "device outside the tunnel"},
    {"full-tunnel", full_tunnel_command,
     "Send all traffic through your workplace (on) or only its apps (off)"},
    {"debug-logging", debug_logging_command, "Turn detailed service logging on or off"},
    {"identity", identity_command,
     "Show this device's enrolment, account, organisation and broker"},
};

// The app pointer belongs to the top-level CLI::App, so a Parsed is valid only while that lives.
// The command is owned here and must outlive parsing, since CLI11 writes option values straight
// into its members.
struct Parsed {
    CLI::App* app;
    std::unique_ptr<Command> command;
};

}  // namespace

int run(const std::vector<std::string>& args, Io io, Call call) {
    // An empty call means the real service, with a fresh IpcClient for each request. A caller that
    // passes its own function decides where every request goes.
    if (!call) {
        call = [](const std::string& method, const Json& payload) {
            return ipc::IpcClient().request(method, payload);
        };
    }
    CLI::App app{"Quillmarsh agent: talks to the Quillmarsh service on this device.",
                 "quillmarsh-agent"};
    app.footer(EXIT_CODES_HELP);
    // Exactly one subcommand is required, so a bare quillmarsh-agent is a parse error and exits 2.
    app.require_subcommand(1);
    std::vector<Parsed> commands;
    for (const auto& sub : SUBCOMMANDS) {
        Parsed entry{app.add_subcommand(sub.name, sub.description), sub.make()};
        entry.command->add_arguments(*entry.app);
        // Moving the entry moves only the pointer to the command. The object stays where it is, so
        // the option bindings made on the line above remain valid even when the vector grows.
        commands.push_back(std::move(entry));
    }

    // Both help requests derive from CLI::ParseError, so they have to be caught first; otherwise
    // --help would print to the error stream and exit 2.
    try {
        // CLI11 takes the arguments last first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        io.out << app.help();
        return EXIT_OK;
    } catch (const CLI::CallForAllHelp&) {
        io.out << app.help("", CLI::AppFormatMode::All);
        return EXIT_OK;
    } catch (const CLI::ParseError& e) {
        io.err << e.what() << "\n"
               << "Run quillmarsh-agent --help for usage.\n";
        return EXIT_USAGE;
    }

    // The session is made only after parsing succeeded, so a wrong command line never leads to a
    // request to the service.
    Session session(io, call);
    for (auto& entry : commands)
        if (entry.app->parsed()) return entry.command->run(session);
    return session.code();
}

}  // namespace quillmarsh::cli
