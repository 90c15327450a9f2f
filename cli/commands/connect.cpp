// quillmarsh-agent connect
#include <ostream>
#include <string>
#include <vector>

#include "command.h"
#include "format.h"
#include "session.h"
#include "status_view.h"

namespace quillmarsh::cli {
namespace {

// The call can succeed while the device stays off the network (checks
// failed, access paused, every site failed or silent) or reaches only some
// sites: a script must see both, so either exits 1 naming what was missed.
void report_unreached(Session& session, const Json& status) {
    std::vector<std::string> reached, missed;
    for (const auto& site : status.value("sites", Json::array())) {
        if (!site.is_object()) continue;
        const std::string state = site.value("state", "");
        if (state == "connected") {
            reached.push_back(site_label(site));
        } else if (state != "idle" && state != "no_apps") {
            std::string line = site_label(site) + " (" + words(state);
            if (site.value("reason", Json()).is_string()) line += ": " + text(site["reason"]);
            missed.push_back(line + ")");
        }
    }
    const bool on_network = reaches_network(status);
    if (on_network && missed.empty()) return;
    std::ostream& err = session.err();
    if (!on_network) {
        err << "Not connected";
        if (status.value("reason", Json()).is_string()) err << ": " << text(status["reason"]);
        err << "\n";
    } else {
        err << "Partly connected: reached";
        for (const auto& name : reached) err << " " << name;
        err << "\n";
    }
    for (const auto& line : missed) err << "Not reached: " << line << "\n";
    session.fail(EXIT_REFUSED);
}

class ConnectCommand final : public Command {
  public:
    int run(Session& session) override {
        if (auto status = session.ask("connect")) {
            print_status(session.out(), *status);
            report_unreached(session, *status);
        }
        return session.code();
    }
};

}  // namespace

std::unique_ptr<Command> connect_command() {
    return std::make_unique<ConnectCommand>();
}

}  // namespace quillmarsh::cli
