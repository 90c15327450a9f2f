// quillmarsh-agent identity [--json]
#include <CLI/CLI.hpp>

#include <ostream>

#include "command.h"
#include "format.h"
#include "session.h"

namespace quillmarsh::cli {
namespace {

void print_identity(std::ostream& out, const Json& i) {
    out << "Enrolled:     " << yes_no(i.value("enrolled", Json())) << "\n";
    out << "Device:       " << text(i.value("device_id", Json())) << "\n";
    out << "Account:      " << text(i.value("user_principal", Json()));
    if (i.value("user_principal", Json()).is_string())
        out << (i.value("principal_verified", false) == true ? " (verified)" : " (not verified)");
    out << "\n";
    out << "Organisation: " << text(i.value("org_name", Json())) << "\n";
    out << "Site:         " << text(i.value("site_name", Json())) << "\n";
    out << "Broker:       " << text(i.value("broker_url", Json())) << "\n";
    out << "Secure store: " << yes_no(i.value("secure_store", Json())) << "\n";
    out << "Platform:     " << text(i.value("platform", Json())) << "\n";
    out << "Version:      " << text(i.value("agent_version", Json())) << "\n";
}

class IdentityCommand final : public Command {
  public:
    void add_arguments(CLI::App& app) override {
        app.add_flag("--json", json_, "Print the whole answer as JSON");
    }
    int run(Session& session) override {
        return show(session, "get_identity", json_, print_identity);
    }

  private:
    bool json_ = false;
};

}  // namespace

std::unique_ptr<Command> identity_command() {
    return std::make_unique<IdentityCommand>();
}

}  // namespace quillmarsh::cli
