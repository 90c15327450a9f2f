#include "autostart.h"

namespace quillmarsh::autostart {

bool supported() noexcept {
    // XDG autostart on Linux desktops, login items on macOS, the Run key on
    // Windows: every platform this agent ships on has one.
    return true;
}

}  // namespace quillmarsh::autostart
