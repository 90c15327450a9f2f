/*
 * Keeps credentials in the desktop's Secret Service through libsecret, each found by its service
 * and entry pair. connect hands out a store only when a session bus address is set and the service
 * answers. available then judges whether the default collection is fit to hold a secret; get, set
 * and remove do not ask it themselves, so that check is the caller's to make first. Each operation
 * bounds its library calls with a Deadline of its own, and a reported GError becomes a
 * SecureStoreError through fail_with.
 */
#include "os_specific/linux/secret_service_store.h"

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

#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::os_linux {

using platform_dispatch::SecureStoreError;
using Kind = platform_dispatch::SecureStoreErrorKind;

namespace {

log_router::Logger logger() {
    return log_router::get_logger("misc", "secure_store");
}

constexpr char KEYRING_MAGIC[] = "GnomeKeyring\n\r\0\n";
// The literal holds a zero byte of its own, so its length comes from sizeof. Taking one off drops
// just the terminator: 12 letters and 4 control bytes make 16.
constexpr std::size_t KEYRING_MAGIC_LEN = sizeof(KEYRING_MAGIC) - 1;
constexpr const char* COLLECTION_PREFIX = "/org/freedesktop/secrets/collection/";

// The schema name and both attribute names are part of what a lookup matches, so changing one
// would leave items already stored out of reach. The empty initialiser zeroes the unused attribute
// slots, and the first null name ends the list.
const SecretSchema* schema() {
    static const SecretSchema instance = [] {
        SecretSchema s{};
        s.name = "org.quillmarsh.agent.Credential";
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
    explicit Deadline(std::chrono::milliseconds timeout)
        : cancellable_(g_cancellable_new()), thread_([this, timeout] {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate guards against spurious wake-ups and against a destructor that ran
              // before this wait began: done_ is then already true and the wait returns at once.
              // Only a timeout with done_ still false cancels.
              if (!cv_.wait_for(lock, timeout, [this] { return done_; }))
                  g_cancellable_cancel(cancellable_);
          }) {}
    // Waking the thread lets a quick call return without sitting out the whole timeout. The join
    // comes before the unref because the thread may still be using the cancellable.
    ~Deadline() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    GCancellable* cancellable_;
    // Declared last because members are built in this order: the thread starts running in the
    // constructor and uses the mutex, the condition variable, the flag and the cancellable
    // straight away.
    std::thread thread_;
};

// Frees the error on every way out, including the throw in fail_with, which has copied the message
// into its own string by then. GLib wants the pointer to be null when a call starts, so use a new
// holder for each call.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    GError** out() { return &error; }
};

// Cancellation counts as a timeout because the only thing that cancels these calls is the
// Deadline. Codes that match no group, such as a malformed reply, end as BackendError.
Kind kind_of(const GError* error) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY))
        return Kind::TimedOut;
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return Kind::Locked;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_AUTH_FAILED))
        return Kind::Denied;
    if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED))
        return Kind::Unavailable;
    return Kind::BackendError;
}

// Service errors describe the call, never the secret it carried.
[[noreturn]] void fail_with(const std::string& call, const GError* error) {
    // The error is dereferenced here, so callers test it for null first. The entry name that
    // callers put in the call text reaches both the log and the exception.
    std::string detail = call + ": " + g_quark_to_string(error->domain) + " " +
                         std::to_string(error->code) + ": " + error->message;
    logger()->debug("Secret Service: {}", detail);
    throw SecureStoreError(kind_of(error), detail);
}

// The table borrows its strings: it was made without free functions and copies nothing. The
// service and entry passed in must outlive this object, as the reference parameters of get, set
// and remove do. The keys have to match the attribute names in schema().
class Attributes {
  public:
    Attributes(const std::string& service, const std::string& entry)
        : table_(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table_, const_cast<char*>("service"),
                            const_cast<char*>(service.c_str()));
        g_hash_table_insert(table_, const_cast<char*>("entry"), const_cast<char*>(entry.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

  private:
    GHashTable* table_;
};

std::string getenv_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

struct SecretServiceStore::Impl {
    SecretService* service = nullptr;
    SecretServiceOptions options;
    ~Impl() {
        if (service) g_object_unref(service);
    }
};

// Compares with memcmp because a string comparison would stop at the zero byte inside the magic. A
// head shorter than 16 bytes is not a match, so a truncated file counts as clear text.
bool keyring_file_is_encrypted(const std::string& head) {
    return head.size() >= KEYRING_MAGIC_LEN &&
           std::memcmp(head.data(), KEYRING_MAGIC, KEYRING_MAGIC_LEN) == 0;
}

// Undoes the D-Bus path escaping, where an underscore and two hex digits stand for one byte:
// "my_20keys" gives "my keys", since hex 20 is 32, a space. An underscore without two hex digits
// after it is kept as it is.
std::string unescape_object_path_component(const std::string& component) {
    std::string out;
    for (std::size_t i = 0; i < component.size(); ++i) {
        if (component[i] == '_' && i + 2 < component.size() &&
            std::isxdigit(static_cast<unsigned char>(component[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(component[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(component.substr(i + 1, 2), nullptr, 16)));
            // Skips the two digits; the loop's own increment moves past the underscore.
            i += 2;
        } else {
            out.push_back(component[i]);
        }
    }
    return out;
}

SecretServiceStore::SecretServiceStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SecretServiceStore::~SecretServiceStore() = default;

std::shared_ptr<SecretServiceStore> SecretServiceStore::connect(SecretServiceOptions options) {
    // Without a bus address the library is not called at all. Like a service that does not answer,
    // this gives a null pointer and not an exception, so the caller has to test the result.
    if (getenv_or_empty("DBUS_SESSION_BUS_ADDRESS").empty()) return nullptr;
    Deadline deadline(options.timeout);
    ErrorHolder error;
    SecretService* service =
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.get(), error.out());
    if (service == nullptr) {
        logger()->debug("no Secret Service answers on the session bus: {}",
                        error.error ? error.error->message : "unknown error");
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // The reference returned by the library passes to Impl, whose destructor releases it.
    impl->service = service;
    impl->options = std::move(options);
    return std::shared_ptr<SecretServiceStore>(new SecretServiceStore(std::move(impl)));
}

fs::path SecretServiceStore::keyrings_dir() const {
    if (impl_->options.keyrings_dir) return *impl_->options.keyrings_dir;
    const std::string data = getenv_or_empty("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules ask, and the default
    // under HOME is used.
    if (!data.empty() && data[0] == '/') return fs::path(data) / "keyrings";
    return fs::path(getenv_or_empty("HOME")) / ".local" / "share" / "keyrings";
}

// Answers true also where the collection's storage cannot be judged from here, and false where it
// is known to be unfit. A failed lookup throws, so callers must be ready for SecureStoreError as
// well as for a false.
std::optional<bool> SecretServiceStore::available() {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    SecretCollection* collection =
        secret_collection_for_alias_sync(impl_->service, SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, deadline.get(), error.out());
    if (error.error) fail_with("default collection lookup", error.error);
    // Null without an error means that the alias points at no collection, which is why the error
    // is tested first.
    if (collection == nullptr) {
        logger()->debug("Secret Service has no default collection to hold a credential");
        return false;
    }
    // Copied before the unref, because the proxy owns the text.
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
    g_object_unref(collection);

    const std::string prefix = COLLECTION_PREFIX;
    if (path.rfind(prefix, 0) != 0) return true;  // another service's layout: its own business
    // A path ending in "collection/login" gives the id "login", and so the file login.keyring.
    const std::string id = unescape_object_path_component(path.substr(prefix.size()));
    if (id == "session") {
        logger()->debug("Secret Service default collection is the in-memory session collection");
        return false;
    }
    // Unescaping can produce a slash ("_2f"), and such an id would not name a file directly inside
    // the keyrings directory. The file checks are skipped for it.
    if (id.empty() || id.find('/') != std::string::npos || id == "." || id == "..") return true;

    // GNOME Keyring keeps a collection in <keyrings>/<id>.keyring, in clear
    // text when the keyring has an empty password.
    const fs::path file = keyrings_dir() / (id + ".keyring");
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return true;  // not a file-backed keyring we know
    struct stat st {};
    std::string head(KEYRING_MAGIC_LEN, '\0');
    // Stays -1 when fstat fails, so a failed stat and a failed read both end in the same false
    // below.
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0) got = ::read(fd, head.data(), head.size());
    ::close(fd);
    if (got < 0) return false;
    // Cuts off the zero padding after a short read. An empty file leaves an empty head, which
    // fails the magic test.
    head.resize(static_cast<std::size_t>(got));
    // Masks the group and other permission bits: 0600 leaves 0 and passes, while 0640 leaves 040
    // and is refused.
    if ((st.st_mode & 077) != 0) {
        logger()->debug("keyring file {} is readable by others", file.string());
        return false;
    }
    if (!keyring_file_is_encrypted(head)) {
        logger()->debug("keyring file {} keeps its items in clear text", file.string());
        return false;
    }
    return true;
}

std::optional<std::string> SecretServiceStore::get(const std::string& service,
                                                   const std::string& entry) {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    Attributes attributes(service, entry);
    SecretValue* value = secret_service_lookup_sync(impl_->service, schema(), attributes.get(),
                                                    deadline.get(), error.out());
    if (error.error) fail_with("lookup of " + entry, error.error);
    // No match is an ordinary answer and not a failure: null without an error becomes an empty
    // optional.
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    // Built with the explicit length, so a value with zero bytes in it comes back whole.
    std::string text(data, length);
    secret_value_unref(value);
    return text;
}

void SecretServiceStore::set(const std::string& service, const std::string& entry,
                             const std::string& value) {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    Attributes attributes(service, entry);
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    // The label is what keyring tools display. Lookups go by schema and attributes, and storing
    // under the same pair again updates the existing item.
    const std::string label = "Quillmarsh agent: " + entry;
    gboolean stored = secret_service_store_sync(impl_->service, schema(), attributes.get(),
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                deadline.get(), error.out());
    // Released before the checks, since both of them can throw.
    secret_value_unref(secret);
    if (error.error) fail_with("store of " + entry, error.error);
    if (!stored) throw SecureStoreError(Kind::BackendError, "store of " + entry + " failed");
}

bool SecretServiceStore::remove(const std::string& service, const std::string& entry) {
    Deadline deadline(impl_->options.timeout);
    ErrorHolder error;
    Attributes attributes(service, entry);
    gboolean removed = secret_service_clear_sync(impl_->service, schema(), attributes.get(),
                                                 deadline.get(), error.out());
    if (error.error) fail_with("removal of " + entry, error.error);
    // False means that nothing matched, so removing an absent entry is not an error.
    return removed != FALSE;
}

}  // namespace quillmarsh::os_linux
