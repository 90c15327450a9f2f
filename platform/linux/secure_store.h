// Chooses this host's credential store, in this order:
//   1. the Secret Service, when DBUS_SESSION_BUS_ADDRESS is set and a
//      service answers on that bus (a desktop session);
//   2. systemd-creds, when this process is root and /usr/bin/systemd-creds
//      runs (the system service, which has no session bus);
//   3. none: "no backend".
// There is deliberately no plain-file fallback.
#pragma once

#include <memory>

#include "platform/backends/secure_store.h"

namespace quillmarsh::os_linux {

// The platform table's secure_store factory. Raises BackendNotPresent when
// neither store can be used. A choice once made is kept for the life of the
// process while the bus address, the credentials folder and the user stay
// the same.
std::shared_ptr<platform_dispatch::SecureStoreBackend> make_secure_store();

}  // namespace quillmarsh::os_linux
