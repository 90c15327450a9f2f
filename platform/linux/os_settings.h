// The Linux settings opener as the service sees it. The service is root and
// has no desktop session; starting a settings program from it would run
// that program as root, outside the person's session. So it only names the
// pane and asks the person's own program (the desktop window or the command
// line) to open it there (settings_pane.h): `open_in_session` true, `opened`
// false until that program has started the panel.
#pragma once

#include <memory>

#include "platform/backends/os_settings.h"

namespace quillmarsh::os_linux {

class SessionSettingsOpener : public platform_dispatch::OsSettingsBackend {
  public:
    Json open_pane(const std::string& pane) override;
    bool available() override { return true; }
};

std::shared_ptr<platform_dispatch::OsSettingsBackend> make_os_settings_backend();

}  // namespace quillmarsh::os_linux
