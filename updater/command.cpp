// The updater's command line: parse, print a plan (for anyone, anywhere), or
// pass the host-mutation guard and then install or roll back.
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <CLI/CLI.hpp>

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/backends/updater_service.h"
#include "platform/platform_dispatch.h"
#include "update/applier.h"
#include "update/quarantine.h"
#include "update/rollback.h"
#include "utils/text.h"
#include "update/updater_request.h"
#include "update/updater_seam.h"
#include "update/versions.h"
#include "updater.h"
#include "utils/config.h"
#include "utils/dryrun.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::updater {
namespace {

inline constexpr int EXIT_USAGE = 2;  // the argument parser's status for a bad command line

log_router::Logger command_logger() {
    return log_router::get_logger("misc", "updater");
}

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", unpadded.
class LevelName : public spdlog::custom_flag_formatter {
  public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name = "INFO";
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            case spdlog::level::critical:
                name = "CRITICAL";
                break;
            default:
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelName>();
    }
};

// For one run, everything the updater and the update library log goes to
// `err` at info level as "time LEVEL message": the updater runs as a transient
// unit or a detached process whose standard error is its journal, and it keeps
// no log files of its own. The service's routing is restored afterwards.
class ConsoleLogging {
  public:
    explicit ConsoleLogging(std::ostream& err) {
        // Loggers outside the subsystem tree share the root route, and the
        // subsystem routes nobody has configured forward to it: its sink is
        // the one place that reaches all of them.
        auto root_logger = log_router::get_named_logger("atomic_io");
        root_ = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(
            root_logger->sinks().empty() ? nullptr : root_logger->sinks().front());
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(err, true);
        auto formatter = std::make_unique<spdlog::pattern_formatter>();
        formatter->add_flag<LevelName>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e %* %v");
        sink->set_formatter(std::move(formatter));
        if (root_) {
            saved_sinks_ = root_->sinks();
            root_->set_sinks({sink});
        }
        for (const char* child : {"updater", "update", "platform_dispatch"}) {
            auto module = log_router::get_logger("misc", child);
            saved_levels_.emplace_back(module, module->level());
            module->set_level(spdlog::level::info);
        }
    }
    ~ConsoleLogging() {
        for (auto& [module, level] : saved_levels_) {
            module->flush();
            module->set_level(level);
        }
        if (root_) root_->set_sinks(saved_sinks_);
    }
    ConsoleLogging(const ConsoleLogging&) = delete;
    ConsoleLogging& operator=(const ConsoleLogging&) = delete;

  private:
    std::shared_ptr<spdlog::sinks::dist_sink_mt> root_;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> saved_sinks_;
    std::vector<std::pair<log_router::Logger, spdlog::level::level_enum>> saved_levels_;
};

struct Arguments {
    std::string manifest;
    std::string from_version;
    std::string state_dir;
    bool rollback = false;
    bool plan = false;
    std::string discard_previous;
    std::string request;
    bool discard_requested = false;
};

// Turns the packaged unit's one word into the arguments it stands for, every
// path taken from this updater's own state folder. False (after saying why)
// for a word that names no request.
bool apply_request(Arguments& args, const fs::path& state_dir, std::ostream& out) {
    const auto request = update::parse_request_word(args.request);
    if (!request) {
        out << "refusing: " << text::repr(args.request) << " is not an update request\n";
        return false;
    }
    if (request->action == update::REQUEST_ROLLBACK) {
        args.rollback = true;
    } else if (request->action == update::REQUEST_DISCARD) {
        args.discard_requested = true;
        args.from_version = request->version;
    } else {
        args.manifest = (state_dir / "updates" / request->version / "staged.json").string();
        // What it replaces is in the staged record the service wrote; the
        // install checks the record whole before it is used.
        try {
            const Json staged = load_staged(args.manifest);
            args.from_version = staged.value("previous_version", std::string());
        } catch (const std::exception&) {
        }
    }
    return true;
}

// Sorted keys, two-space indentation, non-ASCII escaped.
std::string plan_text(const Json& plan) {
    const auto replace = nlohmann::json::error_handler_t::replace;
    const nlohmann::json sorted = nlohmann::json::parse(plan.dump(-1, ' ', false, replace));
    return sorted.dump(2, ' ', true, replace);
}

// The staged record named by --manifest, or none after printing why not
// (`missing` when no --manifest was given).
std::optional<Json> staged_or_refusal(const Arguments& args, const char* missing,
                                      std::ostream& out) {
    if (args.manifest.empty()) {
        out << missing << "\n";
        return std::nullopt;
    }
    try {
        return load_staged(args.manifest);
    } catch (const std::invalid_argument& error) {
        out << "refusing: " << error.what() << "\n";
        return std::nullopt;
    }
}

int print_plan(const Arguments& args, const fs::path& state_dir, std::ostream& out) {
    auto backend = platform_dispatch::updater_backend();
    if (!backend) {
        out << "no platform updater backend on this system\n";
        return EXIT_REFUSED;
    }
    Json plan;
    if (args.rollback) {
        const Json marker = update::rollback::pending(state_dir).value_or(Json::object());
        plan = backend->rollback_plan(marker, state_dir.string(), nullptr, std::nullopt);
    } else {
        const auto staged =
            staged_or_refusal(args, "--manifest is required to plan an install", out);
        if (!staged) return EXIT_REFUSED;
        plan = backend->plan(*staged, args.from_version, state_dir.string(), nullptr, std::nullopt,
                             std::nullopt);
    }
    out << plan_text(plan) << "\n";
    return EXIT_OK;
}

int install(const Arguments& args, const fs::path& state_dir, std::ostream& out) {
    const auto found = staged_or_refusal(args, "--manifest is required", out);
    if (!found) return EXIT_REFUSED;
    const std::string version = (*found)["version"].get<std::string>();
    if (args.from_version.empty()) {
        out << "refusing: --from-version is required to install\n";
        return EXIT_REFUSED;
    }
    // The service refuses downgrades before it stages; the updater runs as
    // root from a record on disk and does not rely on that.
    try {
        if (!update::versions::is_newer(Json(version), Json(args.from_version))) {
            command_logger()->error("refusing {}: it is not newer than {}", version,
                                    args.from_version);
            out << "refusing: " << version << " is not newer than " << args.from_version << "\n";
            return EXIT_REFUSED;
        }
    } catch (const std::exception& error) {
        out << "refusing: cannot compare " << version << " with " << args.from_version << ": "
            << error.what() << "\n";
        return EXIT_REFUSED;
    }
    try {
        check_staged_ownership(*found);
    } catch (const std::invalid_argument& error) {
        out << "refusing: " << error.what() << "\n";
        return EXIT_REFUSED;
    }
    // The copy lives only as long as this run.
    struct RemoveCopy {
        fs::path dir;
        ~RemoveCopy() {
            std::error_code ignored;
            if (!dir.empty()) fs::remove_all(dir, ignored);
        }
    } remove_copy;
    Json staged;
    std::string key_id;
    try {
        staged = take_private_copy(*found, state_dir);
        remove_copy.dir = staged["copy_dir"].get<std::string>();
        key_id = verify_staged(staged);
    } catch (const update::applier::SignatureRefused& refused) {
        if (!refused.release_fault()) {
            out << "refusing: " << refused.what() << "\n";
            return EXIT_REFUSED;
        }
        update::quarantine::Failure failure;
        failure.detail = refused.what();
        failure.stage = "verify";
        failure.permanent = false;
        if (!args.from_version.empty()) failure.agent_version = args.from_version;
        try {
            update::quarantine::record_failure(state_dir, version, refused.reason(), failure);
        } catch (const std::exception& error) {
            command_logger()->error(
                "could not record the failure of {} in the quarantine record: {}", version,
                error.what());
        }
        out << "refusing: " << refused.what() << "\n";
        return EXIT_REFUSED;
    }
    command_logger()->info("staged update {} re-verified against release key {}", version, key_id);
    const Json result = run_update(staged, state_dir, args.from_version);
    out << result["reason"].get<std::string>() << "\n";
    return result["exit_code"].get<int>();
}

int discard_previous(const Arguments& args, const fs::path& state_dir, std::ostream& out) {
    // The backend removes only a tree it kept itself, for that version; a
    // request names the version alone.
    const Json removed = update::updater_seam::discard_previous(
        {{"previous_path", args.discard_previous}, {"previous_version", args.from_version}},
        state_dir.string());
    const Json reason = removed.value("reason", Json(nullptr));
    out << (removed.value("removed", false)
                ? "removed " + text::as_text(removed.value("path", Json(nullptr)))
                : "not removed: " +
                      (reason.is_string() ? reason.get<std::string>() : std::string("unknown")))
        << "\n";
    return removed.value("removed", false) ? EXIT_OK : EXIT_REFUSED;
}

// Only a broken build or an unwritable state directory gets here. Exit 1
// would claim a proven rollback. Without an update in flight nothing was
// changed, so this is a refusal; with one, the device is reported as stranded.
int after_broken_run(const Arguments& args, const std::exception& error, std::ostream& out) {
    if (args.plan || !run_state().disturbed) {
        // A marker this run wrote for an install that never started would
        // send the next service start into a rollback.
        if (run_state().marker_written) {
            try {
                update::rollback::clear(args.state_dir.empty() ? config::state_dir()
                                                               : fs::path(args.state_dir));
            } catch (...) {
            }
        }
        out << "refusing: " << error.what() << "\n";
        return EXIT_REFUSED;
    }
    out << ROLLBACK_FAILED_REASON << "\n";
    return EXIT_STRANDED;
}

}  // namespace

int run(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
    ConsoleLogging logging(err);
    run_state() = RunState{};

    CLI::App app{"Install a verified Quillmarsh Agent update, or undo one.", PROGRAM_NAME};
    Arguments args;
    app.add_option("--manifest", args.manifest, "path to the staged update's staged.json")
        ->type_name("PATH");
    app.add_option("--from-version", args.from_version, "the version being replaced");
    app.add_option("--state-dir", args.state_dir, "the agent's state directory")->type_name("PATH");
    app.add_flag("--rollback", args.rollback, "undo a pending update instead of installing one");
    app.add_flag("--plan", args.plan, "print what would be done, and do nothing");
    auto* discard = app.add_option("--discard-previous", args.discard_previous,
                                   "remove the version kept at PATH (the one --from-version names) "
                                   "after an update was confirmed")
                        ->type_name("PATH");
    app.add_option("--request", args.request,
                   "what the packaged unit quillmarsh-agent-update@WORD.service asks: "
                   "install:VERSION, rollback or discard:VERSION, with every path taken from the "
                   "state folder")
        ->type_name("WORD")
        ->excludes(discard)
        ->excludes("--manifest")
        ->excludes("--from-version")
        ->excludes("--rollback");
    try {
        std::vector<std::string> reversed(argv.rbegin(), argv.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return EXIT_OK;
    } catch (const CLI::ParseError& error) {
        auto formatter = std::dynamic_pointer_cast<CLI::Formatter>(app.get_formatter());
        if (formatter) err << formatter->make_usage(&app, app.get_name());
        err << PROGRAM_NAME << ": error: " << error.what() << "\n";
        return EXIT_USAGE;
    }

    try {
        const fs::path state_dir =
            args.state_dir.empty() ? config::state_dir() : fs::path(args.state_dir);
        if (!args.request.empty() && !apply_request(args, state_dir, out)) return EXIT_REFUSED;
        if (args.plan) return print_plan(args, state_dir, out);

        if (!dryrun::may_mutate_host()) {
            out << "not root, or QUILLMARSH_AGENT_DRYRUN is set\n";
            return EXIT_REFUSED;
        }
        if (!args.discard_previous.empty() || args.discard_requested)
            return discard_previous(args, state_dir, out);
        if (args.rollback) {
            const Json result = run_rollback(state_dir);
            out << result["reason"].get<std::string>() << "\n";
            return result["exit_code"].get<int>();
        }
        return install(args, state_dir, out);
    } catch (const std::exception& error) {
        log_router::log_exception(command_logger(), log_router::Level::Critical,
                                  fmt::format("the updater failed: {}", error.what()), error);
        return after_broken_run(args, error, out);
    }
}

}  // namespace quillmarsh::updater
