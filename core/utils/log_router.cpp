/*
 * Sends records from named loggers to rotating files, with standard error as the start-up target.
 * A logger stays bound to its route's distributing sink, and files are swapped inside that sink,
 * so loggers handed out before configure() write to the new files without being fetched again. A
 * subsystem route forwards to the root route until configure() gives it files of its own;
 * setup_subsystem_logging() puts a per-user file on the root. The registry's mutex guards routes,
 * levels and the logger table, and files are opened before it is taken.
 */
#include "log_router.h"
#include "log_dir.h"

#include <cxxabi.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <typeinfo>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "config.h"
#include "constants.h"

namespace fs = std::filesystem;

namespace quillmarsh::log_router {
namespace {

// Python-style level names, left-aligned to seven characters.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    // ERROR gets two spaces of padding and INFO three; CRITICAL has eight letters, so the loop
    // adds none and the rest of that line sits one column further right. Trace shares the name
    // DEBUG.
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const char* name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug: name = "DEBUG"; break;
            case spdlog::level::info: name = "INFO"; break;
            case spdlog::level::warn: name = "WARNING"; break;
            case spdlog::level::err: name = "ERROR"; break;
            case spdlog::level::critical: name = "CRITICAL"; break;
            default: break;
        }
        std::string_view text(name);
        dest.append(text.data(), text.data() + text.size());
        for (std::size_t i = text.size(); i < 7; ++i) dest.push_back(' ');
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

// The flag must be added before set_pattern, which compiles the pattern at once and would not yet
// know %* as LevelNameFlag.
std::unique_ptr<spdlog::formatter> make_formatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %n %v");
    return formatter;
}

// Log lines name principals, devices and app hosts: the folder and its files
// are for the owner and the group only, whatever the process umask says.
// Only ever narrows: a folder a service manager made owner-only stays so.
void make_private_dir(const fs::path& dir) {
    fs::create_directories(dir);
    std::error_code ignored;  // a folder we may write but not chmod still takes private files
    const auto allowed = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    const auto now = fs::status(dir, ignored).permissions();
    // 0755 has 0005 outside the allowed bits and becomes 0750; 0700 has nothing outside them and
    // is left alone.
    if (!ignored && (now & ~allowed) != fs::perms::none)
        fs::permissions(dir, now & allowed, fs::perm_options::replace, ignored);
}

// Creates the file with the private mode before the writer opens it, and
// takes a file an earlier version left readable back to that mode.
void make_private_file(const fs::path& path) {
#ifndef _WIN32
    // The mode given to open applies at creation and is cut by the umask, so fchmod then sets 0640
    // exactly, on new and existing files alike. Without O_TRUNC, earlier records stay.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    const int changed = ::fchmod(fd, 0640);
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (changed != 0)
        throw std::system_error(error, std::generic_category(), "restricting " + path.string());
#else
    (void)path;
#endif
}

// Size-rotating file: before a record that would bring the file to the limit
// or past it, FILE becomes FILE.1, older copies move up to FILE.2 and FILE.3,
// and the oldest is dropped.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Appends, and takes up the size already on disk, so a restart does not start the count
    // afresh: a file of 5000000 bytes under a limit of 5242880 has 242880 left.
    RotatingFileSink(fs::path path, std::size_t max_bytes, std::size_t backups)
        : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
        make_private_file(path_);
        file_.open(path_.string(), false);
        size_ = file_.size();
    }
    const fs::path& path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        // With 5242800 bytes written and a limit of 5242880, a record of 79 bytes still fits and
        // one of 80 rotates first. An empty file is not rotated, so a record larger than the limit
        // is written whole.
        if (size_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
        file_.write(buf);
        // Counted here instead of asking the file system, which holds as long as this sink is the
        // file's one writer.
        size_ += buf.size();
        file_.flush();
    }
    void flush_() override { file_.flush(); }

private:
    // Errors from remove and rename are swallowed through ec so that logging goes on; a failure to
    // reopen throws, and spdlog passes it to the logger's error handler.
    void rotate() {
        // Closed first: Windows refuses to rename an open file, and elsewhere the handle would
        // follow the file to its new name.
        file_.close();
        auto numbered = [this](std::size_t n) {
            return fs::path(path_.string() + "." + std::to_string(n));
        };
        std::error_code ec;
        fs::remove(numbered(backups_), ec);
        // Oldest first, so no copy is overwritten before it has moved. With three backups, FILE.3
        // is removed, FILE.2 becomes FILE.3, FILE.1 becomes FILE.2, and then FILE becomes FILE.1.
        for (std::size_t n = backups_; n > 1; --n) {
            if (fs::exists(numbered(n - 1), ec)) fs::rename(numbered(n - 1), numbered(n), ec);
        }
        if (backups_ > 0) fs::rename(path_, numbered(1), ec);
        // Truncate: with no backups kept, or a failed rename, start afresh
        // rather than grow without bound.
        make_private_file(path_);
        file_.open(path_.string(), true);
        size_ = 0;
    }

    fs::path path_;
    std::size_t max_bytes_;
    std::size_t backups_;
    spdlog::details::file_helper file_;
    std::size_t size_ = 0;
};

using DistSink = spdlog::sinks::dist_sink_mt;

// A route: the sink every logger of one group writes to, and the group's level.
struct Route {
    // Stays the same object until reset(): loggers hold it, so a routing change swaps its
    // contents, not the pointer.
    std::shared_ptr<DistSink> sink = std::make_shared<DistSink>();
    Level level = Level::Warning;
    bool configured = false;  // has files of its own; otherwise follows the root route
    std::vector<std::weak_ptr<spdlog::logger>> loggers;
};

// The methods do not lock: callers hold `mutex`, except for the constructor, which runs before
// another thread can see the object.
struct Registry {
    std::mutex mutex;
    Route root;
    std::map<std::string, Route, std::less<>> subsystems;
    std::map<std::string, Logger, std::less<>> loggers;
    std::shared_ptr<spdlog::sinks::sink> last_resort;
    std::optional<fs::path> service_dir;  // where configure() last attached the files

    Registry() { reset(); }

    // Order matters: the root sink must exist before the subsystem routes that forward to it, and
    // those before route_for() can place the loggers. Loggers already handed out are kept and
    // moved to the new routes.
    void reset() {
        root = Route{};
        service_dir.reset();
        // Nothing configured yet: warnings and worse reach standard error, so
        // a failure before logging is set up is never silent.
        last_resort = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        last_resort->set_formatter(make_formatter());
        // A threshold besides the loggers' own: if set_service_level(Level::Debug) runs before a
        // file is attached, debug records pass the logger and the route but stop here.
        last_resort->set_level(spdlog::level::warn);
        root.sink->set_sinks({last_resort});
        root.level = Level::Warning;
        subsystems.clear();
        for (auto name : constants::SUBSYSTEMS) {
            Route route;
            // Nested, not copied: sinks put on the root later are reached through this link.
            route.sink->set_sinks({root.sink});
            route.level = root.level;
            subsystems.emplace(std::string(name), std::move(route));
        }
        for (auto& [name, logger] : loggers) {
            logger->sinks().clear();
            Route& route = route_for(name);
            logger->sinks().push_back(route.sink);
            logger->set_level(to_spdlog(route.level));
            route.loggers.push_back(logger);
        }
    }

    // The name atomic_io gets the root route, and plain quillmarsh gets misc. SUBSYSTEMS must
    // contain misc, since the lookup is not checked. The reference stays good until reset() clears
    // the map.
    Route& route_for(std::string_view logger_name) {
        const std::string root_prefix = std::string(ROOT_LOGGER) + ".";
        if (logger_name == ROOT_LOGGER || logger_name.rfind(root_prefix, 0) == 0) {
            // Inside the tree: a name whose second part is not a subsystem
            // (quillmarsh.win32) is written to misc, as subsystem_for maps it.
            return subsystems.find(subsystem_for(logger_name))->second;
        }
        return root;
    }

    // Loggers filter by their own copy of the level, so a change to route.level takes effect
    // through this call. The predicate updates living loggers and marks expired ones for removal
    // in the same pass.
    void apply_level(Route& route) {
        auto& list = route.loggers;
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::weak_ptr<spdlog::logger>& weak) {
                                      auto logger = weak.lock();
                                      if (!logger) return true;
                                      logger->set_level(to_spdlog(route.level));
                                      return false;
                                  }),
                   list.end());
    }
};

Registry& registry() {
    static Registry* instance = new Registry();  // outlives static destructors that log
    return *instance;
}

#if !defined(_WIN32)
std::string home_dir() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}
#endif

}  // namespace

const char* level_name(Level level) noexcept {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
        case Level::Critical: return "CRITICAL";
    }
    return "INFO";
}

// The whole name must match: "warning" gives Warning, while "warn" and " info" give nullopt.
std::optional<Level> parse_level(std::string_view text) noexcept {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    for (Level level :
         {Level::Debug, Level::Info, Level::Warning, Level::Error, Level::Critical}) {
        if (upper == level_name(level)) return level;
    }
    return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) noexcept {
    switch (level) {
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warning: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Critical: return spdlog::level::critical;
    }
    return spdlog::level::info;
}

// From quillmarsh.misc.service the prefix leaves misc.service, cut at the next dot to misc; with
// no further dot, substr takes the whole rest. The dot ending the prefix keeps out names such as
// quillmarshal.x.
std::string subsystem_for(std::string_view logger_name) {
    const std::string_view prefix = "quillmarsh.";
    if (logger_name.rfind(prefix, 0) != 0) return "misc";
    std::string_view rest = logger_name.substr(prefix.size());
    std::string_view second = rest.substr(0, rest.find('.'));
    if (constants::contains(constants::SUBSYSTEMS, second)) return std::string(second);
    return "misc";
}

// Lookup and creation share one lock, so two threads asking for the same name get the same logger.
// A new logger joins its route's list, which is how later level changes find it.
Logger get_named_logger(std::string_view name) {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    if (auto it = reg.loggers.find(name); it != reg.loggers.end()) return it->second;
    Route& route = reg.route_for(name);
    auto logger = std::make_shared<spdlog::logger>(std::string(name), route.sink);
    logger->set_level(to_spdlog(route.level));
    // Errors inside spdlog (a full disk) must never take the service down.
    logger->set_error_handler([](const std::string&) {});
    route.loggers.push_back(logger);
    reg.loggers.emplace(std::string(name), logger);
    return logger;
}

// An unknown subsystem loses its name: "nosuch" with child "pool" gives quillmarsh.misc.pool. The
// lock is left to get_named_logger(), as the mutex is not recursive.
Logger get_logger(std::string_view subsystem, std::string_view child) {
    std::string name = std::string(ROOT_LOGGER) + ".";
    name += constants::contains(constants::SUBSYSTEMS, subsystem) ? std::string(subsystem)
                                                                   : std::string("misc");
    if (!child.empty()) {
        name += ".";
        name += child;
    }
    return get_named_logger(name);
}

// Opens the folder and files without the lock, then switches the routes under it. The root route
// and subsystems outside SERVICE_SUBSYSTEMS stay as they were.
std::map<std::string, fs::path> configure(const fs::path& dir, Level level, bool console) {
    make_private_dir(dir);
    // Open every file before touching any route, so a failure leaves the
    // previous routing whole for the caller's fallback.
    std::map<std::string, std::shared_ptr<spdlog::sinks::sink>> files;
    std::map<std::string, fs::path> paths;
    for (auto name : constants::SERVICE_SUBSYSTEMS) {
        fs::path path = dir / (std::string(name) + ".log");
        auto sink = std::make_shared<RotatingFileSink>(path, DEFAULT_MAX_BYTES, DEFAULT_BACKUPS);
        sink->set_formatter(make_formatter());
        files.emplace(std::string(name), sink);
        paths.emplace(std::string(name), path);
    }
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    std::shared_ptr<spdlog::sinks::sink> console_sink;
    if (console) {
        console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console_sink->set_formatter(make_formatter());
    }
    for (auto name : constants::SERVICE_SUBSYSTEMS) {
        // Not checked: each name in SERVICE_SUBSYSTEMS must also be in SUBSYSTEMS, from which
        // reset() fills this map.
        Route& route = reg.subsystems.find(name)->second;
        std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks{files.at(std::string(name))};
        if (console_sink) sinks.push_back(console_sink);
        // The link to the root sink goes too, so these records no longer reach a per-user file
        // through it.
        route.sink->set_sinks(std::move(sinks));  // replaces: never a second handler
        route.configured = true;
        route.level = level;
        reg.apply_level(route);
    }
    reg.service_dir = dir;
    return paths;
}

std::optional<fs::path> service_log_dir() {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.service_dir;
}

// Works before configure() as well, but configure() sets the level anew, and so does
// setup_subsystem_logging() for routes without files.
void set_service_level(Level level) {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto name : constants::SERVICE_SUBSYSTEMS) {
        Route& route = reg.subsystems.find(name)->second;
        route.level = level;
        reg.apply_level(route);
    }
}

std::optional<Level> service_level(std::string_view subsystem) {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    auto it = reg.subsystems.find(subsystem);
    if (it == reg.subsystems.end()) return std::nullopt;
    return it->second.level;
}

// The subsystem picks the file's name, not its content: the sink goes on the root route, so it
// receives records from loggers outside the tree and from each subsystem without files of its own.
// A second call with another path adds a file beside the first, and the latest `debug` sets the
// level for both.
fs::path setup_subsystem_logging(std::string_view subsystem, bool debug,
                                 const std::optional<fs::path>& dir) {
    std::string name = constants::contains(constants::SUBSYSTEMS, subsystem)
                           ? std::string(subsystem)
                           : std::string("misc");
    fs::path folder = dir ? *dir : user_log_dir();
    make_private_dir(folder);
    fs::path path = folder / (name + ".log");
    auto sink = std::make_shared<RotatingFileSink>(path, DEFAULT_MAX_BYTES, DEFAULT_BACKUPS);
    sink->set_formatter(make_formatter());

    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    // Keep other files on the root route, but never two writers of this one.
    std::error_code ec;
    // Compared in resolved form, so a link or ".." cannot hide that two sinks share one file.
    const fs::path resolved = fs::weakly_canonical(path, ec);
    std::vector<std::shared_ptr<spdlog::sinks::sink>> kept;
    for (auto& existing : reg.root.sink->sinks()) {
        if (existing == reg.last_resort) continue;
        auto file = std::dynamic_pointer_cast<RotatingFileSink>(existing);
        if (file && fs::weakly_canonical(file->path(), ec) == resolved) continue;
        kept.push_back(existing);
    }
    kept.push_back(sink);
    reg.root.sink->set_sinks(std::move(kept));
    reg.root.level = debug ? Level::Debug : Level::Info;
    reg.apply_level(reg.root);
    for (auto& [sub, route] : reg.subsystems) {
        // A configured route keeps its own files and level. The others forward to the root, but
        // their loggers would go on filtering at the old level if it were not set here.
        if (route.configured) continue;
        route.level = reg.root.level;
        reg.apply_level(route);
    }
    return path;
}

fs::path default_log_dir() {
    if (const char* over = std::getenv(LOG_DIR_ENV); over != nullptr && *over != '\0')
        return over;
#if defined(_WIN32)
    return config::program_data() / "Quillmarsh" / "logs";
#elif defined(__APPLE__)
    return "/Library/Logs/Quillmarsh";
#else
    return "/var/log/quillmarsh-agent";
#endif
}

fs::path user_log_dir() {
#if defined(_WIN32)
    const char* local = std::getenv("LOCALAPPDATA");
    fs::path base = (local != nullptr && *local != '\0') ? fs::path(local)
                                                         : fs::path(std::getenv("USERPROFILE")
                                                                        ? std::getenv("USERPROFILE")
                                                                        : "");
    return base / "Quillmarsh" / "logs";
#elif defined(__APPLE__)
    return fs::path(home_dir()) / "Library" / "Logs" / "Quillmarsh";
#else
    const char* state = std::getenv("XDG_STATE_HOME");
    fs::path base = (state != nullptr && *state != '\0') ? fs::path(state)
                                                         : fs::path(home_dir()) / ".local" / "state";
    return base / "quillmarsh-agent" / "logs";
#endif
}

namespace {
// Turns a mangled name such as St13runtime_error into std::runtime_error, or keeps it as it is
// when demangling fails. The buffer comes from malloc, hence the copy and the free, which accepts
// null.
std::string demangled(const std::type_info& type) {
    int status = 0;
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = (status == 0 && name != nullptr) ? name : type.name();
    std::free(name);
    return out;
}
}  // namespace

void log_exception(const Logger& logger, Level level, std::string_view message,
                   const std::exception& error) {
    // typeid on a polymorphic reference gives the object's actual class, not std::exception. The
    // message is an argument, so braces in it are not read as format fields.
    logger->log(to_spdlog(level), "{}\nTraceback: {}: {}", message, demangled(typeid(error)),
                error.what());
}

// Call it from inside a catch block: the bare throw raises the exception being handled again so
// that its type can be sorted out, and with none being handled it ends the process through
// std::terminate.
void log_current_exception(const Logger& logger, Level level, std::string_view message) {
    try {
        throw;
    } catch (const std::exception& error) {
        log_exception(logger, level, message, error);
    } catch (...) {
        logger->log(to_spdlog(level), "{}\nTraceback: unknown failure", message);
    }
}

// Loggers share sinks, so one file may be flushed several times.
void flush_all() {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    for (auto& [name, logger] : reg.loggers) logger->flush();
}

void reset_for_tests() {
    auto& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.reset();
}

}  // namespace quillmarsh::log_router
