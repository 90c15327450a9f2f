#include "platform/linux/secure_store.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/linux/secret_service_store.h"
#include "platform/linux/systemd_creds_store.h"
#include "platform/platform_dispatch.h"

namespace quillmarsh::os_linux {

namespace {

using Key = std::tuple<std::string, std::string, uid_t>;

struct Choice {
    std::mutex mutex;
    Key key;
    std::shared_ptr<platform_dispatch::SecureStoreBackend> store;
};

Choice& choice() {
    static Choice* instance = new Choice();
    return *instance;
}

}  // namespace

std::shared_ptr<platform_dispatch::SecureStoreBackend> make_secure_store() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string bus_address = bus != nullptr && ::geteuid() != 0 ? bus : "";
    const std::filesystem::path folder = default_credentials_folder();
    Key key{bus_address, folder.string(), ::geteuid()};

    auto& c = choice();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.store && c.key == key) return c.store;

    std::shared_ptr<platform_dispatch::SecureStoreBackend> store;
    // Root keeps device secrets in systemd-creds only. A session bus address
    // seen by root came from a user's environment (sudo -E, a terminal): it is
    // not trusted, and the device credential never goes to a user's keyring.
    const bool root = ::geteuid() == 0;
    if (!root && !bus_address.empty()) store = SecretServiceStore::connect();
    if (!store && root) {
        auto creds = std::make_shared<SystemdCredsStore>(SystemdCredsOptions{folder});
        if (creds->binary_works()) store = creds;
    }
    if (!store)
        throw platform_dispatch::BackendNotPresent(
            "no Secret Service answers on a session bus, and systemd-creds needs root and " +
            std::string(SYSTEMD_CREDS_BINARY));
    c.key = key;
    c.store = store;
    return store;
}

}  // namespace quillmarsh::os_linux
