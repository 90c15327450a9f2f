// The switches a headless machine needs, `kill-switch on|off` and
// `full-tunnel on|off`. Each goes to the service, which refuses with the
// organisation's reason where its policy decides.
#pragma once

#include <string>

#include "command.h"

namespace quillmarsh::cli {

struct SwitchSpec {
    const char* method;      // the IPC method that sets it
    const char* answer_key;  // where its answer says what is in force
    const char* label;       // how the output names it
    bool show_state;         // the answer's `state` follows the new value
};

class OnOffSwitch : public Command {
  public:
    explicit OnOffSwitch(SwitchSpec spec) : spec_(spec) {}
    void add_arguments(CLI::App& app) override;
    int run(Session& session) override;

  private:
    SwitchSpec spec_;
    std::string state_;
};

}  // namespace quillmarsh::cli
