// A subcommand that shows one answer of the service: as text through its
// printer, or whole as JSON with --json.
#pragma once

#include <iosfwd>
#include <string>

#include "command.h"
#include "utils/json.h"

namespace quillmarsh::cli {

struct AnswerViewSpec {
    const char* method;     // the IPC method asked, with no payload
    const char* json_help;  // what --json prints, for --help
    void (*print)(std::ostream& out, const Json& answer);
};

class AnswerView : public Command {
  public:
    explicit AnswerView(AnswerViewSpec spec) : spec_(spec) {}
    void add_arguments(CLI::App& app) override;
    int run(Session& session) override;

  private:
    AnswerViewSpec spec_;
    bool json_ = false;
};

}  // namespace quillmarsh::cli
