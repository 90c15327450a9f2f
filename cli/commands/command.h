// One subcommand of quillmarsh-agent. The dispatch table in cli.cpp names
// each with its description; the subcommand declares its own arguments and
// runs once they have been parsed.
#pragma once

#include <memory>

namespace CLI {
class App;
}

namespace quillmarsh::cli {

class Session;

class Command {
  public:
    virtual ~Command() = default;
    // Declares the subcommand's options on `app`, bound to members of this
    // object, before the command line is parsed.
    virtual void add_arguments(CLI::App& app) { (void)app; }
    // Runs the parsed subcommand; answers the exit code.
    virtual int run(Session& session) = 0;
};

using MakeCommand = std::unique_ptr<Command> (*)();

// One factory per subcommand, each in the file of its name.
std::unique_ptr<Command> status_command();
std::unique_ptr<Command> enroll_command();
std::unique_ptr<Command> sign_in_command();
std::unique_ptr<Command> sign_out_command();
std::unique_ptr<Command> connect_command();
std::unique_ptr<Command> disconnect_command();
std::unique_ptr<Command> settings_command();
std::unique_ptr<Command> logs_command();
std::unique_ptr<Command> protection_command();
std::unique_ptr<Command> network_command();
std::unique_ptr<Command> access_command();
std::unique_ptr<Command> request_access_command();
std::unique_ptr<Command> activity_command();
std::unique_ptr<Command> diagnostics_command();
std::unique_ptr<Command> support_bundle_command();
std::unique_ptr<Command> update_command();
std::unique_ptr<Command> version_command();
std::unique_ptr<Command> posture_command();
std::unique_ptr<Command> kill_switch_command();
std::unique_ptr<Command> full_tunnel_command();
std::unique_ptr<Command> debug_logging_command();
std::unique_ptr<Command> identity_command();

}  // namespace quillmarsh::cli
