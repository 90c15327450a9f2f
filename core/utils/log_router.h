// One log file per service subsystem, and one per-user file for the desktop UI.
//
// Logger names form a tree: "quillmarsh.SUBSYSTEM[.module]". A module logger
// writes to its subsystem's files. Loggers outside that tree (the foundation
// modules log under their own module names, such as "atomic_io") go to the root
// route: standard error at warning and above until a per-user file is set up,
// then that file. Levels are held per subsystem.
//
// Line format: "2024-05-01 13:45:12,345 INFO    quillmarsh.misc.service message",
// level names DEBUG, INFO, WARNING, ERROR, CRITICAL padded to seven characters.
#pragma once

#include <spdlog/logger.h>

#include "utils/fmt_extern.h"

#include <cstddef>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmarsh::log_router {

using Logger = std::shared_ptr<spdlog::logger>;

inline constexpr const char* ROOT_LOGGER = "quillmarsh";
inline constexpr std::size_t DEFAULT_MAX_BYTES = 5242880;
inline constexpr std::size_t DEFAULT_BACKUPS = 3;

enum class Level { Debug, Info, Warning, Error, Critical };

// "DEBUG", "INFO", ... ; parse is case-insensitive and gives nullopt for
// anything else.
const char* level_name(Level level) noexcept;
std::optional<Level> parse_level(std::string_view text) noexcept;
spdlog::level::level_enum to_spdlog(Level level) noexcept;

// The subsystem a logger name belongs to; "misc" for anything outside the tree.
std::string subsystem_for(std::string_view logger_name);

// quillmarsh.SUBSYSTEM or quillmarsh.SUBSYSTEM.CHILD; an unknown subsystem
// becomes misc.
Logger get_logger(std::string_view subsystem, std::string_view child = {});
// A logger by its full name, for modules that log outside the quillmarsh tree.
Logger get_named_logger(std::string_view name);

// Attach the seven service subsystem files in `dir` (created if missing),
// replacing whatever each subsystem had before. Raises std::filesystem_error or
// spdlog::spdlog_ex when the directory or a file cannot be opened.
std::map<std::string, std::filesystem::path> configure(const std::filesystem::path& dir,
                                                       Level level = Level::Info,
                                                       bool console = false);

// The service's subsystem loggers, set at run time (the debug switch).
void set_service_level(Level level);
std::optional<Level> service_level(std::string_view subsystem);

// Per-user set-up for an unprivileged process: one file that everything the
// process logs goes to. Returns its path; raises as configure does.
std::filesystem::path setup_subsystem_logging(
    std::string_view subsystem, bool debug = false,
    const std::optional<std::filesystem::path>& dir = std::nullopt);

// /var/log/quillmarsh-agent on Linux (QUILLMARSH_AGENT_LOG_DIR overrides it, for
// tests and development runs).
std::filesystem::path default_log_dir();
// $XDG_STATE_HOME/quillmarsh-agent/logs, or ~/.local/state/quillmarsh-agent/logs.
std::filesystem::path user_log_dir();

// Log `message` with the failure's kind and text on the following lines (the
// closest thing C++ has to a stack for a caught exception).
void log_exception(const Logger& logger, Level level, std::string_view message,
                   const std::exception& error);
void log_current_exception(const Logger& logger, Level level, std::string_view message);

// Flush every file; for tests and shutdown.
void flush_all();
// Detach every file and return to the start-up routing (tests only).
void reset_for_tests();

inline constexpr const char* LOG_DIR_ENV = "QUILLMARSH_AGENT_LOG_DIR";

}  // namespace quillmarsh::log_router
