/*
 * Keeps credentials in the desktop's Secret Service through libsecret, whose functions are looked
 * up at run time and shared by the whole process. A store comes from connect(), which loads that
 * table and opens the session before anything else here may use it. Each operation then sets up a
 * time limit and an error holder, makes one blocking call and turns a reported error into a
 * SecureStoreError. Whether the default collection is fit to hold a secret is a separate question
 * that available() answers; reading, storing and removing do not ask it.
 */
#include "platform/linux/secret_service_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "utils/dynamic_library.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::os_linux {

using platform_dispatch::SecureStoreError;
using Kind = platform_dispatch::SecureStoreErrorKind;

namespace {

log_router::Logger secret_service_store_logger() {
    return log_router::get_logger("misc", "secure_store");
}

// libsecret, and with it GLib, GObject and GIO, is loaded on the first
// connect rather than linked: a service running as root keeps its secrets in
// systemd-creds and would otherwise carry a couple of megabytes of library
// pages it never runs. Loaded once and never unloaded (GLib cannot be).
struct SecretApi {
    // decltype only takes the function's type from the header and never evaluates the name, so
    // each pointer has the exact signature without making the program link against libsecret.
    decltype(&secret_service_get_sync) service_get_sync;
    decltype(&secret_collection_for_alias_sync) collection_for_alias_sync;
    decltype(&secret_service_lookup_sync) service_lookup_sync;
    decltype(&secret_service_store_sync) service_store_sync;
    decltype(&secret_service_clear_sync) service_clear_sync;
    decltype(&secret_value_new) value_new;
    decltype(&secret_value_get) value_get;
    decltype(&secret_value_unref) value_unref;
    decltype(&secret_error_get_quark) error_quark;
    decltype(&g_io_error_quark) io_error_quark;
    decltype(&g_dbus_error_quark) dbus_error_quark;
    decltype(&g_dbus_proxy_get_object_path) proxy_object_path;
    decltype(&g_cancellable_new) cancellable_new;
    decltype(&g_cancellable_cancel) cancellable_cancel;
    decltype(&g_object_unref) object_unref;
    decltype(&g_error_free) error_free;
    decltype(&g_error_matches) error_matches;
    decltype(&g_quark_to_string) quark_to_string;
    decltype(&g_hash_table_new) hash_table_new;
    decltype(&g_hash_table_insert) hash_table_insert;
    decltype(&g_hash_table_unref) hash_table_unref;
    decltype(&g_str_hash) str_hash;
    decltype(&g_str_equal) str_equal;
};

std::optional<SecretApi> load_secret_api() {
    // GLib's own symbols are found through libsecret's handle, which loads
    // them as its dependencies.
    dynamic_library::Library handle(SECRET_SERVICE_LIBRARY);
    // These pointers outlive the local handle, so they depend on the library staying loaded after
    // it is gone.
    SecretApi api{};
    // Stops at the first symbol that does not resolve, and the partial table is then thrown away,
    // so callers need no null checks on single functions. A member added to SecretApi needs its
    // line here too, or it stays null.
    const bool complete =
        handle.resolve("secret_service_get_sync", api.service_get_sync) &&
        handle.resolve("secret_collection_for_alias_sync", api.collection_for_alias_sync) &&
        handle.resolve("secret_service_lookup_sync", api.service_lookup_sync) &&
        handle.resolve("secret_service_store_sync", api.service_store_sync) &&
        handle.resolve("secret_service_clear_sync", api.service_clear_sync) &&
        handle.resolve("secret_value_new", api.value_new) &&
        handle.resolve("secret_value_get", api.value_get) &&
        handle.resolve("secret_value_unref", api.value_unref) &&
        handle.resolve("secret_error_get_quark", api.error_quark) &&
        handle.resolve("g_io_error_quark", api.io_error_quark) &&
        handle.resolve("g_dbus_error_quark", api.dbus_error_quark) &&
        handle.resolve("g_dbus_proxy_get_object_path", api.proxy_object_path) &&
        handle.resolve("g_cancellable_new", api.cancellable_new) &&
        handle.resolve("g_cancellable_cancel", api.cancellable_cancel) &&
        handle.resolve("g_object_unref", api.object_unref) &&
        handle.resolve("g_error_free", api.error_free) &&
        handle.resolve("g_error_matches", api.error_matches) &&
        handle.resolve("g_quark_to_string", api.quark_to_string) &&
        handle.resolve("g_hash_table_new", api.hash_table_new) &&
        handle.resolve("g_hash_table_insert", api.hash_table_insert) &&
        handle.resolve("g_hash_table_unref", api.hash_table_unref) &&
        handle.resolve("g_str_hash", api.str_hash) && handle.resolve("g_str_equal", api.str_equal);
    if (!complete) {
        secret_service_store_logger()->debug("{}", handle.error());
        return std::nullopt;
    }
    return api;
}

// Null when libsecret is missing or incomplete: then no Secret Service answers.
const SecretApi* secret_api() {
    // Loaded once, safely across threads. A failure is remembered as well: installing libsecret
    // later has no effect until the process restarts.
    static const std::optional<SecretApi> api = load_secret_api();
    return api ? &*api : nullptr;
}

// Only called once secret_api() has loaded.
const SecretApi& lib() {
    // Dereferences without a check; connect() returns early when loading failed, so no store
    // exists without the table.
    return *secret_api();
}

constexpr char KEYRING_MAGIC[] = "GnomeKeyring\n\r\0\n";
// The magic holds a NUL, so strlen would stop early. sizeof counts 17 bytes, and taking off the
// literal's own terminator leaves 16.
constexpr std::size_t KEYRING_MAGIC_LEN = sizeof(KEYRING_MAGIC) - 1;
constexpr const char* COLLECTION_PREFIX = "/org/freedesktop/secrets/collection/";

// Both attribute names must stay equal to the keys that Attributes inserts. The zeroed entries
// after them end the list, and the instance is static because callers get a pointer to it.
const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "org.quillmarsh.agent.Credential";
        // With no flags the schema name takes part in matching, so changing it would hide the
        // items already stored.
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = "service";
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s.attributes[1].name = "entry";
        s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &instance;
}

// A GCancellable that cancels itself when the time bound passes, so that no
// call into a hung service can hold a caller for ever.
class Deadline {
  public:
    // Starts the clock at construction, so the limit covers everything done while the object
    // lives. It calls lib(), so the library has to be loaded first.
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(lib().cancellable_new()), thread_([this, timeout] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate handles both a spurious wake-up and a call that finished before this
              // thread began to wait. Only a real time-out with done_ still false cancels.
              if (!cv_.wait_for(lock, timeout, [this] { return done_; }))
                  lib().cancellable_cancel(cancellable_);
          }) {}
    ~Deadline() {
        {
            // done_ changes under the mutex so that the notification cannot fall between the
            // thread's check and its sleep, which would make the join wait for the full timeout.
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        // Joins before dropping the reference, because the thread may be cancelling at this very
        // moment.
        thread_.join();
        lib().object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    GCancellable* cancellable_;
    // Declared last on purpose: members are initialised in this order, and the thread uses all the
    // others as soon as it starts.
    std::thread thread_;
};

// Frees the error when the scope ends, also while an exception thrown by fail_with unwinds the
// caller.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) lib().error_free(error);
    }
    GError** out() { return &error; }
};

// A match needs both domain and code, as the same number means different things in different
// domains. Whatever is not listed becomes BackendError.
Kind kind_of(const GError* error) {
    if (lib().error_matches(error, lib().io_error_quark(), G_IO_ERROR_CANCELLED) ||
        lib().error_matches(error, lib().io_error_quark(), G_IO_ERROR_TIMED_OUT) ||
        lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_TIMEOUT) ||
        lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_TIMED_OUT) ||
        lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_NO_REPLY))
        return Kind::TimedOut;
    if (lib().error_matches(error, lib().error_quark(), SECRET_ERROR_IS_LOCKED))
        return Kind::Locked;
    if (lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_ACCESS_DENIED) ||
        lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_AUTH_FAILED))
        return Kind::Denied;
    if (lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        lib().error_matches(error, lib().dbus_error_quark(), G_DBUS_ERROR_DISCONNECTED) ||
        lib().error_matches(error, lib().io_error_quark(), G_IO_ERROR_CLOSED))
        return Kind::Unavailable;
    return Kind::BackendError;
}

// Service errors describe the call, never the secret it carried.
[[noreturn]] void fail_with(const std::string& call, const GError* error) {
    // Copies the message into a string before throwing, since the caller's ErrorHolder frees the
    // GError during unwinding. `error` must not be null.
    std::string detail = call + ": " + lib().quark_to_string(error->domain) + " " +
                         std::to_string(error->code) + ": " + error->message;
    secret_service_store_logger()->debug("Secret Service: {}", detail);
    throw SecureStoreError(kind_of(error), detail);
}

// The table borrows the strings: it is created without free functions and stores bare c_str()
// pointers. Both arguments must therefore outlive the object and stay unchanged, so never pass
// temporaries. The const_casts only satisfy GLib's untyped parameters.
class Attributes {
  public:
    Attributes(const std::string& service, const std::string& entry)
        : table_(lib().hash_table_new(lib().str_hash, lib().str_equal)) {
        lib().hash_table_insert(table_, const_cast<char*>("service"),
                                const_cast<char*>(service.c_str()));
        lib().hash_table_insert(table_, const_cast<char*>("entry"),
                                const_cast<char*>(entry.c_str()));
    }
    ~Attributes() { lib().hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

  private:
    GHashTable* table_;
};

std::string getenv_or_empty(const char* name) {
    // An unset variable gives null, from which a std::string must not be built; unset and empty
    // look the same to callers.
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

// Owns one reference to the service and gives it back on destruction, so it must not be copied.
struct SecretServiceStore::Impl {
    SecretService* service = nullptr;
    SecretServiceOptions options;
    ~Impl() {
        if (service) lib().object_unref(service);
    }
};

// Compares bytes, not a C string, because of the NUL inside the magic. A head shorter than 16
// bytes is never taken as encrypted.
bool keyring_file_is_encrypted(const std::string& head) {
    return head.size() >= KEYRING_MAGIC_LEN &&
           std::memcmp(head.data(), KEYRING_MAGIC, KEYRING_MAGIC_LEN) == 0;
}

std::string unescape_object_path_component(const std::string& component) {
    std::string out;
    for (std::size_t i = 0; i < component.size(); ++i) {
        // Undoes the "_xx" escaping of object paths: "my_20keys" becomes "my keys". An underscore
        // without two hex digits after it is kept as it is. Having checked both digits, stoi
        // cannot throw.
        if (component[i] == '_' && i + 2 < component.size() &&
            std::isxdigit(static_cast<unsigned char>(component[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(component[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(component.substr(i + 1, 2), nullptr, 16)));
            // Together with the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            out.push_back(component[i]);
        }
    }
    return out;
}

SecretServiceStore::SecretServiceStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the class, because unique_ptr can delete Impl only where the type is
// complete.
SecretServiceStore::~SecretServiceStore() = default;

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect(SecretServiceOptions options) {
    // Gives up before loading anything when there is no session bus address.
    if (getenv_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) return nullptr;
    // Has to come before the Deadline, whose constructor already calls into the library.
    if (secret_api() == nullptr) return nullptr;
    Deadline deadline(options.timeout);
    ErrorHolder error;
    SecretService* service =
        lib().service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), error.out());
    if (service == nullptr) {
        secret_service_store_logger()->debug("no Secret Service answers on the session bus: {}",
                                             error.error ? error.error->message : "unknown error");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // From here on Impl releases the service.
    impl->service = service;
    impl->options = std::move(options);
    return std::shared_ptr<SecretServiceStore>(new SecretServiceStore(std::move(impl)));
}

fs::path SecretServiceStore::keyrings_dir() const {
    if (impl_->options.keyrings_dir) return *impl_->options.keyrings_dir;
    const std::string data = getenv_or_empty("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the path under
    // HOME is used.
    if (!data.empty() && data[0] == '/') return fs::path(data) / "keyrings";
    return fs::path(getenv_or_empty("HOME")) / ".local" / "share" / "keyrings";
}

std::optional<bool> SecretServiceStore::available() {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    SecretCollection* collection =
        lib().collection_for_alias_sync(impl_->service, SECRET_COLLECTION_DEFAULT,
                                        SECRET_COLLECTION_NONE, deadline.get(), error.out());
    // The error is tested before the null collection: null with an error is a failed lookup and
    // throws, null without one means that no default collection is set.
    if (error.error) fail_with("default collection lookup", error.error);
    if (collection == nullptr) {
        secret_service_store_logger()->debug(
            "Secret Service has no default collection to hold a credential");
        return false;
    }
    // The path is copied before the reference is dropped, as it belongs to the proxy object.
    const std::string path = lib().proxy_object_path(reinterpret_cast<GDBusProxy*>(collection));
    lib().object_unref(collection);

    const std::string prefix = COLLECTION_PREFIX;
    if (path.rfind(prefix, 0) != 0) return true;  // another service's layout: its own business
    const std::string id = unescape_object_path_component(path.substr(prefix.size()));
    if (id == "session") {
        secret_service_store_logger()->debug(
            "Secret Service default collection is the in-memory session collection");
        return false;
    }
    // The id becomes a file name, and unescaping can bring in a slash: "a_2fb" turns into "a/b".
    // Such an id is not joined to the keyrings folder and is answered like a foreign layout.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return true;

    // GNOME Keyring keeps a collection in <keyrings>/<id>.keyring, in clear
    // text when the keyring has an empty password.
    const fs::path file = keyrings_dir() / (id + ".keyring");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;  // not a file-backed keyring we know
    struct stat st {};
    std::string head(KEYRING_MAGIC_LEN, '\0');
    ssize_t got = -1;
    // Mode and contents come from the same descriptor, so both describe one file even if the path
    // is replaced meanwhile. If fstat fails, `got` stays -1 and the answer is false.
    if (::fstat(fd, &st) == 0) got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got < 0) return false;
    // A file shorter than the magic shrinks the head, which then fails the encryption test below.
    head.resize(static_cast<std::size_t>(got));
    // Any permission bit for group or others refuses the file, not only reading: 0600 passes, 0640
    // leaves 040 and fails.
    if ((st.st_mode & 077) != 0) {
        secret_service_store_logger()->debug("keyring file {} is readable by others",
                                             file.string());
        return false;
    }
    if (!keyring_file_is_encrypted(head)) {
        secret_service_store_logger()->debug("keyring file {} keeps its items in clear text",
                                             file.string());
        return false;
    }
    return true;
}

std::optional<std::string> SecretServiceStore::get(const std::string& service,
                                                   const std::string& entry) {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    Attributes attributes(service, entry);
    SecretValue* value = lib().service_lookup_sync(impl_->service, schema(), attributes.get(),
                                                   deadline.get(), error.out());
    // Null stands for both "failed" and "no such item"; testing the error first keeps the two
    // apart.
    if (error.error) fail_with("lookup of " + entry, error.error);
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* data = lib().value_get(value, &length);
    // Copied by length, so NUL bytes survive, and before the unref that may free the buffer.
    std::string text(data, length);
    lib().value_unref(value);
    return text;
}

void SecretServiceStore::set(const std::string& service, const std::string& entry,
                             const std::string& value) {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    Attributes attributes(service, entry);
    SecretValue* secret =
        lib().value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // The label is what keyring programs show to the user; it carries the entry name and not the
    // value. Lookups go by the attributes.
    const std::string label = "Quillmarsh agent: " + entry;
    // An item in the default collection with the same two attributes is replaced, so storing twice
    // leaves one item.
    gboolean stored = lib().service_store_sync(impl_->service, schema(), attributes.get(),
                                               SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                               deadline.get(), error.out());
    // Released before either throw below, because no holder object would do it during unwinding.
    lib().value_unref(secret);
    if (error.error) fail_with("store of " + entry, error.error);
    if (!stored) throw SecureStoreError(Kind::BackendError, "store of " + entry + " failed");
}

bool SecretServiceStore::remove(const std::string& service, const std::string& entry) {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    Attributes attributes(service, entry);
    gboolean removed = lib().service_clear_sync(impl_->service, schema(), attributes.get(),
                                                deadline.get(), error.out());
    if (error.error) fail_with("removal of " + entry, error.error);
    // False without an error means that nothing matched, so removing an absent entry is not a
    // failure.
    return removed != FALSE;
}

}  // namespace quillmarsh::os_linux
