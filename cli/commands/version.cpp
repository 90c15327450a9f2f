// quillmarsh-agent version: this program's own version; asks the service
// nothing.
#include <ostream>

#include "command.h"
#include "session.h"
#include "utils/constants.h"

namespace quillmarsh::cli {
namespace {

class VersionCommand final : public Command {
  public:
    int run(Session& session) override {
        session.out() << "quillmarsh-agent " << constants::AGENT_VERSION << "\n";
        return session.code();
    }
};

}  // namespace

std::unique_ptr<Command> version_command() {
    return std::make_unique<VersionCommand>();
}

}  // namespace quillmarsh::cli
