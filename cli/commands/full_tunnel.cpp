// quillmarsh-agent full-tunnel on|off
#include "on_off_switch.h"

namespace quillmarsh::cli {

// Uses the same OnOffSwitch as kill-switch; the specs differ in their last field too, false here.
std::unique_ptr<Command> full_tunnel_command() {
    return std::make_unique<OnOffSwitch>(
        SwitchSpec{"set_full_tunnel", "full_tunnel", "Full tunnel", false});
}

}  // namespace quillmarsh::cli
