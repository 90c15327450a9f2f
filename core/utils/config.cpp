/*
 * Builds the effective configuration and keeps the local file that changes it. load starts from
 * DEFAULTS and lays the base file, the local file and an environment override of the broker
 * address over it, each later layer winning, with known_only filtering both files. save_local
 * merges new values into the local file after rotate has copied the previous contents into the
 * backup ring, and recover_local brings the newest usable backup back. These two share one mutex,
 * so neither may call the other.
 */
#include "config.h"

#ifdef _WIN32
// <shlobj.h> needs <windows.h> first, and brings the known folders' ids.
#include <windows.h>
//
#include <shlobj.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "atomic_io.h"
#include "log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::config {
namespace {

log_router::Logger config_logger() {
    return log_router::get_named_logger("config");
}

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// Keep only the keys DEFAULTS declares; "_" keys are comments.
Json known_only(const Json& parsed, const char* source) {
    // Only the key is checked, not the type of its value. A key whose default is null still counts
    // as declared.
    const Json defaults = DEFAULTS();
    Json kept = Json::object();
    std::vector<std::string> dropped;
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
        if (defaults.contains(it.key())) {
            kept[it.key()] = it.value();
        } else if (it.key().rfind('_', 0) != 0) {
            dropped.push_back(it.key());
        }
    }
    if (!dropped.empty()) {
        std::sort(dropped.begin(), dropped.end());
        config_logger()->warn(
            "{} sets {} key(s) this agent does not read, and they were ignored: {}", source,
            dropped.size(), join(dropped, ", "));
    }
    return kept;
}

fs::path local_path() {
    return config_dir() / LOCAL_FILE;
}

// Serialises every change of the local file and its backup ring.
std::mutex& local_file_mutex() {
    static std::mutex mutex;
    return mutex;
}

// The caller must hold local_file_mutex, which is not recursive. A slot that cannot be moved or
// written is logged at debug level and does not stop the save.
void rotate() {
    // Runs from the highest slot down, so that no copy is overwritten before it has moved: with a
    // ring of 3, slot 2 goes to 3, then 1 to 2. The copy in the last slot is replaced.
    for (int n = BACKUP_RING_SIZE - 1; n >= 1; --n) {
        std::error_code ec;
        if (!fs::exists(backup_path(n), ec)) continue;
        fs::rename(backup_path(n), backup_path(n + 1), ec);
        if (ec) config_logger()->debug("could not rotate {}", backup_path(n).string());
    }
    std::error_code ec;
    if (!fs::exists(local_path(), ec)) return;
    try {
        auto bytes = atomic_io::read_file(local_path());
        if (!bytes) throw std::runtime_error("unreadable");
        atomic_io::atomic_write(backup_path(1), *bytes);
    } catch (const std::exception&) {
        config_logger()->debug("could not snapshot {} into the backup ring", local_path().string());
    }
}

}  // namespace

// These keys are also the list of accepted settings: known_only drops and save_local refuses a key
// that is not here, so a new setting needs an entry even when its default is null.
Json DEFAULTS() {
    // nlohmann::json makes an object of this list only while every element is a pair starting with
    // a string; one entry of another shape would turn the whole into an array.
    return Json{
        // The maker's broker; deployments and development runs override it.
        {"broker_url", "https://broker.quillmarsh.example"},
        {"device_uuid", nullptr},
        {"user_principal", nullptr},
        {"principal_verified", false},
        {"principal_type", "user"},
        {"hostname", nullptr},
        {"verify_tls", true},
        {"pinned_broker_spki", nullptr},
        // "http://host:port" of an HTTP proxy for the broker; never taken
        // from the environment of a root service.
        {"broker_proxy", nullptr},
        {"login_portal_origins", Json::array()},
        {"full_tunnel", false},
        {"captive_probe_url", "http://connectivitycheck.gstatic.com/generate_204"},
        {"captive_probe_expect", ""},
        {"dns_servers", Json::array()},
        {"av_markers", Json::array()},
        {"block_doh", true},
        {"kill_switch", false},
        {"complexity_level", "novice"},
        {"start_on_login", true},
        {"notification_level", "normal"},
        {"update_channel", "stable"},
        {"log_level", "INFO"},
        {"posture_interval_seconds", 900},
        {"heartbeat_interval_seconds", 60},
    };
}

#ifdef _WIN32
fs::path program_data() {
    PWSTR folder = nullptr;
    fs::path out;
    // The folder buffer belongs to the caller and has to be freed even when the call fails;
    // CoTaskMemFree accepts null.
    if (::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &folder) == S_OK)
        out = fs::path(folder);
    ::CoTaskMemFree(folder);
    return out.empty() ? fs::path("C:\\ProgramData") : out;
}
#endif

fs::path config_dir() {
    std::string over = env_or_empty(CONFIG_DIR_ENV);
    if (!over.empty()) return over;
#if defined(_WIN32)
    return program_data() / "Quillmarsh" / "config";
#elif defined(__APPLE__)
    return "/Library/Application Support/Quillmarsh/config";
#else
    return "/etc/quillmarsh-agent";
#endif
}

fs::path state_dir() {
    std::string over = env_or_empty(STATE_DIR_ENV);
    if (!over.empty()) return over;
#if defined(_WIN32)
    return program_data() / "Quillmarsh" / "state";
#elif defined(__APPLE__)
    return "/Library/Application Support/Quillmarsh/state";
#else
    return "/var/lib/quillmarsh-agent";
#endif
}

fs::path backup_path(int slot) {
    return config_dir() / (std::string(LOCAL_FILE) + ".bak-" + std::to_string(slot));
}

// Takes no lock: atomic_write puts the local file in place by rename, so a reader gets the old or
// the new content whole.
Json load() {
    Json effective = DEFAULTS();
    const Json base = atomic_io::read_json_or_none(config_dir() / BASE_FILE);
    if (base.is_object()) {
        const Json kept = known_only(base, BASE_FILE);
        for (auto it = kept.begin(); it != kept.end(); ++it) effective[it.key()] = it.value();
    } else {
        config_logger()->debug("no packaged base.json; using built-in defaults");
    }
    const Json local = atomic_io::read_json_or_none(local_path());
    if (local.is_object()) {
        const Json kept = known_only(local, LOCAL_FILE);
        // Values are replaced whole for each top-level key: a list in the local file takes the
        // place of the packaged one, and a null overrides too.
        for (auto it = kept.begin(); it != kept.end(); ++it) effective[it.key()] = it.value();
    } else {
        std::error_code ec;
        // A missing local file is normal and passes silently; the warning is for one that exists
        // but yielded no object.
        if (fs::exists(local_path(), ec))
            config_logger()->warn("base.local.json is unreadable or corrupt; ignoring it");
    }
    std::string url = env_or_empty(BROKER_URL_ENV);
    // Applied last, so the environment beats both files. The result is only returned, not written
    // back.
    if (!url.empty()) effective["broker_url"] = url;
    return effective;
}

std::string dump_file_format(const Json& object) {
    // nlohmann::json (not ordered) keeps keys sorted by their UTF-8 bytes, which
    // is code-point order.
    const nlohmann::json sorted = nlohmann::json::parse(object.dump());
    return sorted.dump(2, ' ', true);
}

void save_local(const Json& values) {
    if (!values.is_object()) throw std::invalid_argument("config values must be an object");
    const Json defaults = DEFAULTS();
    std::vector<std::string> unknown;
    // Checked before anything on disk changes, so one unknown key refuses the whole call. Keys
    // starting with "_" are refused here too, unlike in known_only.
    for (auto it = values.begin(); it != values.end(); ++it)
        if (!defaults.contains(it.key())) unknown.push_back(it.key());
    if (!unknown.empty()) {
        std::sort(unknown.begin(), unknown.end());
        throw std::invalid_argument("unknown config keys: " + join(unknown, ", "));
    }
    // Read, merge and write as one step: two saves interleaved would drop
    // one's keys and push the backup ring past one of its copies.
    std::lock_guard<std::mutex> lock(local_file_mutex());
    const Json current = atomic_io::read_json_or_none(local_path());
    // A file that did not parse is never rotated: it would push a good backup
    // out for a corrupt one.
    if (!current.is_null()) rotate();
    // Valid JSON that is not an object cannot be merged into; the keys being
    // saved start a fresh object.
    Json merged = current.is_object() ? current : Json::object();
    // Keys already in the file stay, comments and undeclared ones included: saving log_level over
    // a file that holds kill_switch leaves both.
    for (auto it = values.begin(); it != values.end(); ++it) merged[it.key()] = it.value();
    atomic_io::atomic_write(local_path(), dump_file_format(merged), 0644);
}

Json recover_local() {
    std::lock_guard<std::mutex> lock(local_file_mutex());
    // Newest first. The current local file is not rotated on this path, so the ring stays as it
    // was.
    for (int n = 1; n <= BACKUP_RING_SIZE; ++n) {
        const Json slot = atomic_io::read_json_or_none(backup_path(n));
        // A slot can hold valid JSON that is not an object, because save_local rotates any file
        // that did not read as null.
        if (!slot.is_object()) continue;
        atomic_io::atomic_write(local_path(), dump_file_format(slot), 0644);
        config_logger()->info("recovered configuration from {}",
                              backup_path(n).filename().string());
        return slot;
    }
    // No slot held an object, and the local file has not been touched.
    return nullptr;
}

}  // namespace quillmarsh::config
