// quillmarsh-agent kill-switch on|off
#include "on_off_switch.h"

namespace quillmarsh::cli {

// Works like full-tunnel through OnOffSwitch, but with the spec's last field true.
std::unique_ptr<Command> kill_switch_command() {
    return std::make_unique<OnOffSwitch>(
        SwitchSpec{"set_kill_switch", "kill_switch", "Kill switch", true});
}

}  // namespace quillmarsh::cli
