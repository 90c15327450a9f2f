/*
 * Carries out an update plan, a JSON list of steps, in order until one fails. execute fills in
 * default hooks for running commands, sleeping and telling time, then gives each step to run_one,
 * which runs its argv or its named action. A handler returns a JSON result or throws, and execute
 * turns either outcome into one object saying what ran, what failed and why. Finished steps are
 * not undone here, so the caller has to act on that object.
 */
#include "update/steps.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "update/rollback.h"
#include "update/tree_ops.h"
#include "utils/atomic_io.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log_router.h"
#include "utils/text.h"

namespace fs = std::filesystem;

namespace quillmarsh::update::steps {
namespace {

log_router::Logger steps_logger() {
    return log_router::get_logger("misc", "update");
}

// Also works for a step that isn't an object, because execute asks for the name before run_one has
// checked the step's shape.
std::string step_name(const Json& step) {
    if (step.is_object()) {
        const auto it = step.find("name");
        if (it != step.end() && !it->is_null()) return text::as_text(*it);
    }
    return "step";
}

// An explicit null counts as absent, so callers deal with one kind of missing value. The pointer
// refers into step and must not outlive it.
const Json* find(const Json& step, const char* key) {
    const auto it = step.find(key);
    return it == step.end() || it->is_null() ? nullptr : &*it;
}

// Any non-zero number, non-empty string or non-empty container counts as true, so the string
// "false" is true as well.
bool flag(const Json& step, const char* key) {
    const Json* value = find(step, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    if (value->is_string()) return !value->get_ref<const std::string&>().empty();
    return !value->empty();
}

fs::path path_field(const Json& step, const char* key) {
    const Json* value = find(step, key);
    if (!value) throw std::invalid_argument(fmt::format("the step has no {}", key));
    return fs::path(text::as_text(*value));
}

// Only an absent field takes the fallback. A value of the wrong type throws and fails the step, so
// a mistyped timeout isn't quietly replaced by the default.
double number_field(const Json& step, const char* key, double fallback) {
    const Json* value = find(step, key);
    if (!value) return fallback;
    if (!value->is_number() || value->is_boolean())
        throw std::invalid_argument(fmt::format("the step's {} is not a number", key));
    return value->get<double>();
}

// The wait as the step gave it, or the default, written as a number.
std::string seconds_text(const Json& step, const char* key, int fallback) {
    const Json* value = find(step, key);
    return value ? text::as_text(*value) : std::to_string(fallback);
}

// Looks at the link itself instead of its target, so a dangling symbolic link counts as present
// and can be moved, or can block a move onto its name.
bool lexists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string kind_name(const std::exception& error) {
    if (const auto* agent = dynamic_cast<const AgentError*>(&error)) return agent->kind();
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence free as the deleter. If demangling fails,
    // the raw type name is used.
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Keeps the part after the last scope, so std::bad_alloc is reported as bad_alloc.
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

void create_parent(const fs::path& path) {
    // A bare file name has an empty parent path, and then there is no directory to create.
    const fs::path parent = path.parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}

// --- actions ---------------------------------------------------------------

Json action_move(const Json& step) {
    const fs::path src = path_field(step, "src");
    const fs::path dst = path_field(step, "dst");
    // The optional flag excuses a missing source and nothing else.
    if (!lexists(src)) {
        if (flag(step, "optional"))
            return {{"moved", false}, {"reason", fmt::format("nothing at {}", src.string())}};
        throw StepFailed(step, fmt::format("nothing to move at {}", src.string()));
    }
    // An existing destination fails the step even when optional is set. copy-tree behaves
    // differently: it replaces what is there.
    if (lexists(dst)) throw StepFailed(step, fmt::format("{} already exists", dst.string()));
    create_parent(dst);
    tree_ops::move(src, dst);
    return {{"moved", true}, {"src", src.string()}, {"dst", dst.string()}};
}

Json action_copy_tree(const Json& step) {
    const fs::path src = path_field(step, "src");
    const fs::path dst = path_field(step, "dst");
    if (!lexists(src)) {
        if (flag(step, "optional"))
            return {{"copied", false}, {"reason", fmt::format("nothing at {}", src.string())}};
        throw StepFailed(step, fmt::format("nothing to copy at {}", src.string()));
    }
    std::error_code ignored;
    // Clearing the destination keeps files that the source no longer has from lingering in the
    // copy. The source check comes first, so a missing source leaves the old destination
    // untouched.
    fs::remove_all(dst, ignored);
    create_parent(dst);
    tree_ops::copy_any(src, dst);
    return {{"copied", true}, {"src", src.string()}, {"dst", dst.string()}};
}

Json action_copy_file(const Json& step) {
    const fs::path src = path_field(step, "src");
    const fs::path dst = path_field(step, "dst");
    std::error_code ec;
    // This test follows symbolic links, unlike the one in the tree actions, so a dangling link is
    // reported as nothing to copy. The optional flag has no effect here.
    if (!fs::exists(src, ec))
        throw StepFailed(step, fmt::format("nothing to copy at {}", src.string()));
    if (!tree_ops::is_regular_file(src))
        throw StepFailed(step, fmt::format("{} is not a regular file", src.string()));
    create_parent(dst);
    tree_ops::replace_with_copy(src, dst);
    return {{"copied", true}, {"dst", dst.string()}};
}

Json action_remove_tree(const Json& step) {
    const fs::path path = path_field(step, "path");
    return {{"removed", tree_ops::remove(path)}};
}

Json action_write_file(const Json& step) {
    const fs::path path = path_field(step, "path");
    // A step without text writes an empty file.
    const Json* body = find(step, "text");
    const std::string text = body ? text::as_text(*body) : std::string();
    const Json* mode = find(step, "mode");
    // Owner read and write unless the step says otherwise. JSON has no octal numbers, so a mode
    // arrives in decimal: 420 means 0644, and the upper limit of 07777 is 4095.
    mode_t bits = 0600;
    if (mode) {
        if (!mode->is_number_integer() || mode->get<std::int64_t>() < 0 ||
            mode->get<std::int64_t>() > 07777)
            throw std::invalid_argument("the step's mode is not a permission mode");
        bits = static_cast<mode_t>(mode->get<std::int64_t>());
    }
    atomic_io::atomic_write(path, text, bits);
    return {{"written", path.string()}};
}

Json action_await_beacon(const Json& step, const ExecuteOptions& options) {
    const fs::path path = path_field(step, "path");
    const Json* wanted_field = find(step, "version");
    // A step that names no version waits for none: no beacon can match it.
    const std::optional<std::string> wanted = wanted_field && !wanted_field->is_null()
                                                  ? std::optional(text::as_text(*wanted_field))
                                                  : std::nullopt;
    // Compared with the beacon's started_at in epoch seconds, so that a beacon left by an earlier
    // start of the same version isn't taken as proof. Left at 0, it accepts a beacon of any
    // ordinary age. The deadline below runs on options.clock, which is monotonic by default, so
    // the two values must not be mixed.
    const double after = number_field(step, "after", 0.0);
    const double timeout = number_field(step, "timeout", rollback::START_PROOF_SECONDS);
    const double deadline = options.clock() + timeout;
    while (true) {
        const auto beacon = rollback::read_beacon(path);
        if (beacon) {
            const auto version = beacon->find("version");
            const auto started = beacon->find("started_at");
            const bool right_version = version != beacon->end() && !version->is_null() && wanted &&
                                       text::as_text(*version) == *wanted;
            const bool late_enough = started != beacon->end() && started->is_number() &&
                                     !started->is_boolean() && started->get<double>() >= after;
            if (right_version && late_enough) return *beacon;
        }
        // Tested after the read, so even a timeout of 0 gets one look at the beacon.
        if (options.clock() >= deadline)
            throw StepFailed(
                step,
                fmt::format("version {} did not report a start within {}s", wanted.value_or("null"),
                            seconds_text(step, "timeout", rollback::START_PROOF_SECONDS)));
        options.sleep(POLL_SECONDS);
    }
}

Json action_await_status(const Json& step, const ExecuteOptions& options) {
    // execute supplies defaults for the runner, sleep and clock but not for this hook, so a plan
    // with this action needs a caller that provides it.
    if (!options.status_reader) throw StepFailed(step, "no status source was provided");
    const Json* wanted_field = find(step, "status");
    const std::string wanted = wanted_field ? text::as_text(*wanted_field) : std::string();
    const double deadline = options.clock() + number_field(step, "timeout", 60.0);
    while (true) {
        const std::string state = options.status_reader();
        if (state == wanted) return {{"status", state}};
        // Reading first and testing the deadline second gives the state a last chance after the
        // final sleep.
        if (options.clock() >= deadline)
            throw StepFailed(
                step, fmt::format("state is {}, not {}", text::repr(state), text::repr(wanted)));
        options.sleep(POLL_SECONDS);
    }
}

Json run_command(const Json& step, const Json& argv_field, const ExecuteOptions& options) {
    if (!argv_field.is_array()) throw std::invalid_argument("the step's argv is not a list");
    std::vector<std::string> argv;
    for (const auto& item : argv_field) argv.push_back(text::as_text(item));
    const CommandResult result = options.runner(argv, flag(step, "detach"));
    // A result without a return code isn't judged and the step counts as done, which shows only
    // that the runner returned.
    if (result.returncode) {
        const int code = *result.returncode;
        bool ok = code == 0;
        // A list given by the step replaces the rule that 0 means success instead of adding to it.
        // With [3], exit 3 passes and exit 0 fails; an empty list, or a value that isn't a list,
        // lets no code pass.
        if (const Json* codes = find(step, "ok_returncodes")) {
            ok = false;
            if (codes->is_array())
                for (const auto& allowed : *codes)
                    if (allowed.is_number_integer() && allowed.get<std::int64_t>() == code)
                        ok = true;
        }
        if (!ok)
            throw StepFailed(
                step, fmt::format("exit {}: {}", code,
                                  text::cut_chars(text::trim_view(result.err), MAX_STDERR_CHARS)));
    }
    return result.to_json();
}

Json run_one(const Json& step, const ExecuteOptions& options) {
    if (!step.is_object()) throw std::invalid_argument("the step is not a map");
    // argv wins when a step carries both, and its action is then ignored.
    if (const Json* argv = find(step, "argv")) return run_command(step, *argv, options);
    const Json* action_field = find(step, "action");
    const std::string action = action_field ? text::as_text(*action_field) : std::string();
    if (action == "move") return action_move(step);
    if (action == "copy-tree") return action_copy_tree(step);
    if (action == "copy-file") return action_copy_file(step);
    if (action == "remove-tree") return action_remove_tree(step);
    if (action == "write-file") return action_write_file(step);
    if (action == "extract-tar")
        return extract_tar(path_field(step, "src"), path_field(step, "dst"), step);
    if (action == "await-beacon") return action_await_beacon(step, options);
    if (action == "await-status") return action_await_status(step, options);
    throw StepFailed(step,
                     fmt::format("unknown action {}",
                                 text::repr_value(action_field ? *action_field : Json(nullptr))));
}

// Builds the one shape used for failed runs. host_fault separates trouble on this machine from
// trouble with the release or the plan, and it is absent from a successful result.
Json failure(const Json& ran, const Json& step, const std::string& detail, const Json& results,
             bool host_fault = false) {
    return {{"ok", false},        {"ran", ran},
            {"failed", step},     {"detail", text::to_utf8(detail)},
            {"results", results}, {"host_fault", host_fault}};
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// The base class is built first, so step_name reads the parameter before it is moved into step_.
// The detail is cut for both what() and detail(), which keeps either from growing with a command's
// output.
StepFailed::StepFailed(Json step, const std::string& detail, bool host_fault)
    : std::runtime_error(step_name(step) + ": " + text::cut_chars(detail, MAX_DETAIL_CHARS)),
      step_(std::move(step)),
      detail_(text::cut_chars(detail, MAX_DETAIL_CHARS)),
      host_fault_(host_fault) {}

Json CommandResult::to_json() const {
    Json out = Json::object();
    out["returncode"] = returncode ? Json(*returncode) : Json(nullptr);
    // this->out is the captured output; the plain name is the local JSON object that hides it.
    out["stdout"] = text::to_utf8(this->out);
    out["stderr"] = text::to_utf8(err);
    out["pid"] = pid ? Json(*pid) : Json(nullptr);
    return out;
}

Json execute(const Json& steps, const ExecuteOptions& given) noexcept {
    // Both live outside the try block, so the steps that finished can still be reported from the
    // outermost handler.
    Json ran = Json::array();
    Json results = Json::object();
    try {
        // Works on a copy, because the defaults below must not change the caller's options.
        ExecuteOptions options = given;
        if (!options.runner)
            options.runner = [](const std::vector<std::string>& argv, bool detach) {
                return run_argv(argv, detach);
            };
        if (!options.sleep)
            options.sleep = [](double seconds) {
                std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            };
        if (!options.clock) options.clock = monotonic_seconds;

        // A null plan counts as an empty one and succeeds with nothing run.
        const Json plan = steps.is_null() ? Json::array() : steps;
        if (!plan.is_array())
            return failure(ran, nullptr, "the plan is not a list of steps", results);
        for (const Json& step : plan) {
            const std::string name = step_name(step);
            // The order of the handlers matters. StepFailed and std::system_error both derive from
            // std::exception, so behind the general handler their host_fault value would be lost.
            // Filesystem errors are system errors and take that branch too.
            try {
                Json result = run_one(step, options);
                // Recorded only after the step has returned, so a failed step is missing from ran.
                // Two steps with the same name both appear in ran but share one slot in results,
                // where the later one wins.
                results[name] = std::move(result);
                ran.push_back(name);
                steps_logger()->info("update step {} done", name);
            } catch (const StepFailed& failed) {
                steps_logger()->error("update step {} failed: {}", name, failed.detail());
                return failure(ran, step, failed.detail(), results, failed.host_fault());
            } catch (const std::system_error& error) {
                // The system refused (no space, no program, no permission):
                // the host's fault, not the release's.
                log_router::log_exception(
                    steps_logger(), log_router::Level::Error,
                    fmt::format("update step {} raised: {}", name, error.what()), error);
                return failure(ran, step, kind_name(error) + ": " + error.what(), results, true);
            } catch (const std::bad_alloc& error) {
                // Running out of memory is put down to the host, like the system errors above.
                steps_logger()->error("update step {} raised: {}", name, error.what());
                return failure(ran, step, kind_name(error) + ": " + error.what(), results, true);
            } catch (const std::exception& error) {
                log_router::log_exception(
                    steps_logger(), log_router::Level::Error,
                    fmt::format("update step {} raised: {}", name, error.what()), error);
                // A malformed step ends up here, for instance when path_field finds no src, and
                // isn't blamed on the host.
                return failure(ran, step, kind_name(error) + ": " + error.what(), results);
            } catch (...) {
                steps_logger()->error("update step {} raised: unknown error", name);
                return failure(ran, step, "unknown error", results);
            }
        }
        return {{"ok", true},
                {"ran", ran},
                {"failed", nullptr},
                {"detail", nullptr},
                {"results", results}};
    } catch (...) {
        // Only an allocation or logging failure lands here; still a result.
        try {
            return failure(ran, nullptr, "the executor failed", results);
        } catch (...) {
            // When even the failure object can't be built, the answer is a JSON null, so a caller
            // has to check for an object before reading ok.
            return Json();
        }
    }
}

}  // namespace quillmarsh::update::steps
