// Running an install plan, and putting the previous version back when the new
// one does not come up.
#include <chrono>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "platform/backends/service.h"
#include "platform/backends/updater_service.h"
#include "platform/platform_dispatch.h"
#include "update/quarantine.h"
#include "update/rollback.h"
#include "update/steps.h"
#include "utils/text.h"
#include "updater.h"
#include "utils/log_router.h"

namespace fs = std::filesystem;

namespace quillmarsh::updater {
namespace {

using platform_dispatch::UpdaterBackend;
namespace steps = update::steps;

inline constexpr const char* NOT_INSTALLED_QUARANTINE_REASON =
    "That update couldn't be installed on this device. Quillmarsh is still running the version "
    "you had.";
inline constexpr const char* NOT_INSTALLED_REASON =
    "That update couldn't be installed. Quillmarsh is still running the version you had, and "
    "you're still protected.";
inline constexpr const char* NO_WAY_BACK_REASON =
    "That update didn't install, and this device has no earlier version to go back to. Contact "
    "whoever looks after your network.";
inline constexpr const char* ROLLED_BACK_QUARANTINE_REASON =
    "That update didn't install on this device, so Quillmarsh went back to the version you were "
    "running.";
inline constexpr const char* STRANDED_QUARANTINE_REASON =
    "That update didn't install on this device, and Quillmarsh couldn't put the previous version "
    "back.";

log_router::Logger install_logger() {
    return log_router::get_logger("misc", "updater");
}

Json outcome(const char* name, int exit_code, Json version, const std::string& reason,
             const Json& detail) {
    return {{"outcome", name},
            {"exit_code", exit_code},
            {"version", std::move(version)},
            {"reason", reason},
            {"detail", detail}};
}

Json refusal(const std::string& reason, const std::string& detail) {
    return outcome(REFUSED, EXIT_REFUSED, nullptr, reason, detail);
}

double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool path_exists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

std::string text_of(const Json& map, const char* key) {
    if (!map.is_object()) return {};
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return {};
    return text::as_text(*it);
}

std::optional<std::string> optional_text(const Json& map, const char* key) {
    if (!map.is_object()) return std::nullopt;
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    return text::as_text(*it);
}

std::optional<std::string> unless_empty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The service-state reader for await-status steps: the platform's service
// backend, but only when the updater backend says it can act on this host.
steps::StatusReader status_reader(UpdaterBackend& backend) {
    try {
        if (!backend.available()) return {};
        auto service = platform_dispatch::service_backend();
        if (!service) {
            install_logger()->debug("no service backend for await-status");
            return {};
        }
        return [service] { return text::as_text(service->status()); };
    } catch (const std::exception& error) {
        install_logger()->debug("no service backend for await-status: {}", error.what());
        return {};
    }
}

// A quarantine entry that cannot be written must not change what is reported:
// the outcome describes the device, and the exit code is how the service
// learns it.
void record_strike(const fs::path& state_dir, const std::string& version, const std::string& reason,
                   const update::quarantine::Failure& failure) {
    try {
        update::quarantine::record_failure(state_dir, version, reason, failure);
    } catch (const std::exception& error) {
        install_logger()->error("could not record the failure of {} in the quarantine record: {}",
                                version, error.what());
    }
}

void clear_marker(const fs::path& state_dir) {
    try {
        update::rollback::clear(state_dir);
    } catch (const std::exception& error) {
        install_logger()->error("could not remove the pending-update marker: {}", error.what());
    }
}

std::string failed_step_name(const Json& result) {
    const Json failed = result.value("failed", Json(nullptr));
    if (failed.is_object()) {
        if (auto name = optional_text(failed, "name")) return *name;
    }
    return "install";
}

bool plan_has_steps(const Json& plan) {
    const auto it = plan.find("steps");
    return it != plan.end() && it->is_array() && !it->empty();
}

// Why an install plan cannot be run as given, or empty when it can. Judged
// before anything runs: an empty plan would report an install that never
// happened, and a `disruptive_from` that names no step would make every
// failure look like one that left the running agent alone.
std::string plan_fault(const Json& plan) {
    if (!plan_has_steps(plan)) return "the install plan has no steps";
    const auto it = plan.find("disruptive_from");
    if (it == plan.end() || it->is_null()) return {};
    if (!it->is_string()) return "the install plan's disruptive_from is not a step name";
    for (const Json& step : plan["steps"]) {
        if (step.is_object() && step.contains("name") && step["name"] == *it) return {};
    }
    return fmt::format("the install plan's disruptive_from names no step ({})",
                       text::repr(it->get<std::string>()));
}

bool plan_possible(const Json& plan) {
    const auto it = plan.find("possible");
    if (it == plan.end() || it->is_null()) return true;
    if (it->is_boolean()) return it->get<bool>();
    return true;
}

// Puts `to_version` back after `failed_version` failed. Removes the marker
// whatever happens: the device now either runs the old build or is stranded,
// and in both cases no new build is waiting for its confirmation.
Json roll_back(UpdaterBackend& backend, const fs::path& state_dir,
               const std::string& failed_version, const std::string& to_version,
               const std::string& detail) {
    const Json marker = update::rollback::pending(state_dir).value_or(Json::object());
    Json plan;
    try {
        plan = backend.rollback_plan(marker, state_dir.string(), path_exists, wall_clock());
        if (!plan.is_object()) plan = Json::object();
    } catch (const std::exception& error) {
        plan = {{"possible", false},
                {"reason",
                 fmt::format("the updater backend could not plan a rollback: {}", error.what())}};
    }
    if (!plan_possible(plan) || !plan_has_steps(plan)) {
        clear_marker(state_dir);
        std::string why = optional_text(plan, "reason").value_or("");
        if (why.empty()) why = detail;
        install_logger()->error("cannot roll back {}: {}", failed_version, why);
        return outcome(STRANDED, EXIT_STRANDED, failed_version, NO_WAY_BACK_REASON, why);
    }

    steps::ExecuteOptions options;
    options.status_reader = status_reader(backend);
    run_state().disturbed = true;
    const Json result = steps::execute(plan["steps"], options);
    clear_marker(state_dir);
    if (result.value("ok", false)) {
        install_logger()->warn("rolled {} back to {}", failed_version, to_version);
        return outcome(
            ROLLED_BACK, EXIT_ROLLED_BACK, failed_version,
            fmt::format("That update didn't install, so Quillmarsh went back to version {}. You're "
                        "still protected.",
                        to_version),
            detail);
    }
    const std::string failure = text_of(result, "detail");
    install_logger()->critical("rollback of {} FAILED at {}: {}", failed_version,
                               failed_step_name(result), failure);
    return outcome(STRANDED, EXIT_STRANDED, failed_version, ROLLBACK_FAILED_REASON,
                   fmt::format("rollback failed: {}", failure));
}

// A version that started and then failed its proof will never work here, so
// a proven rollback quarantines it for good. A stranded device is different:
// a later install may be what rescues it, so its strike is not permanent.
void quarantine_after_rollback(const fs::path& state_dir, const std::string& version,
                               const Json& result, const std::string& stage,
                               const std::string& detail,
                               const std::optional<std::string>& agent_version,
                               std::optional<bool> permanent = std::nullopt) {
    const bool rolled_back = text_of(result, "outcome") == ROLLED_BACK;
    update::quarantine::Failure failure;
    failure.detail = detail;
    failure.stage = stage;
    failure.permanent = permanent.value_or(rolled_back);
    failure.agent_version = agent_version;
    record_strike(state_dir, version,
                  rolled_back ? ROLLED_BACK_QUARANTINE_REASON : STRANDED_QUARANTINE_REASON,
                  failure);
}

// The previous version's own installer when the platform kept one.
std::optional<std::string> kept_installer(UpdaterBackend& backend, const std::string& state,
                                          const std::string& from_version) {
    if (from_version.empty()) return std::nullopt;
    try {
        auto kept = backend.retained_installer(state, from_version);
        if (kept && path_exists(*kept)) return kept;
    } catch (const std::exception& error) {
        install_logger()->debug("no retained installer of {}: {}", from_version, error.what());
    }
    return std::nullopt;
}

// A step failed: before anything was disrupted the running agent stays and
// the release takes a strike (unless this machine was at fault); after, the
// previous version is put back and the release quarantined.
Json after_failed_steps(UpdaterBackend& backend, const fs::path& state_dir,
                        const std::string& version, const std::string& from_version,
                        const Json& plan, const Json& result) {
    const std::string failed = failed_step_name(result);
    const std::string failure = text_of(result, "detail");
    install_logger()->error("update {} failed at {}: {}", version, failed, failure);

    const std::optional<std::string> disruptive = optional_text(plan, "disruptive_from");
    bool touched = !disruptive.has_value() || *disruptive == failed;
    if (!touched) {
        for (const Json& name : result.value("ran", Json::array()))
            if (text::as_text(name) == *disruptive) touched = true;
    }

    // This machine could not do a step (no libarchive, no space, a program
    // missing): the release is not at fault and keeps its chances.
    const bool host_fault = result.value("host_fault", Json(false)) == Json(true);
    if (!touched) {
        update::quarantine::Failure strike;
        strike.detail = fmt::format("failed at {}: {}", failed, failure);
        strike.stage = failed;
        strike.permanent = false;
        strike.agent_version = unless_empty(from_version);
        if (host_fault)
            install_logger()->warn(
                "update {} failed at {} through a fault of this machine; not counted against "
                "the release",
                version, failed);
        else
            record_strike(state_dir, version, NOT_INSTALLED_QUARANTINE_REASON, strike);
        clear_marker(state_dir);
        install_logger()->warn(
            "update {} failed before anything was disrupted; the running agent was not touched",
            version);
        return outcome(NOT_INSTALLED, EXIT_REFUSED, version, NOT_INSTALLED_REASON,
                       fmt::format("failed at {} (before {}): {}", failed, *disruptive, failure));
    }

    const Json rolled = roll_back(backend, state_dir, version, from_version,
                                  fmt::format("failed at {}: {}", failed, failure));
    if (!host_fault)
        quarantine_after_rollback(state_dir, version, rolled, failed, text_of(rolled, "detail"),
                                  unless_empty(from_version));
    return rolled;
}

}  // namespace

RunState& run_state() noexcept {
    static RunState state;
    return state;
}

Json run_update(const Json& staged, const fs::path& state_dir, const std::string& from_version) {
    auto backend = platform_dispatch::updater_backend();
    if (!backend) return refusal(NO_BACKEND_REASON, "no platform updater backend");
    const std::string version = text_of(staged, "version");
    const std::string state = state_dir.string();

    const std::optional<std::string> previous_installer =
        kept_installer(*backend, state, from_version);

    const double now = wall_clock();
    Json plan;
    try {
        plan = backend->plan(staged, from_version, state, path_exists, now, previous_installer);
        if (!plan.is_object()) throw std::runtime_error("the install plan is not a map");
    } catch (const std::exception& error) {
        // Nothing has been touched yet, and the fault lies with this build
        // rather than with the version, so no strike is recorded.
        install_logger()->error("cannot plan the install of {}: {}", version, error.what());
        return refusal(
            NOT_INSTALLED_REASON,
            fmt::format("the updater backend could not plan the install: {}", error.what()));
    }

    if (const std::string fault = plan_fault(plan); !fault.empty()) {
        install_logger()->error("cannot install {}: {}", version, fault);
        return refusal(NOT_INSTALLED_REASON, fault);
    }

    // Written before the first step, so a device that loses power half-way
    // can still tell what was in flight.
    try {
        update::rollback::BeginOptions begin;
        begin.previous_path = optional_text(plan, "previous_path");
        begin.install_root = optional_text(plan, "install_root");
        begin.now = now;
        update::rollback::begin(state_dir, version, from_version, begin);
        run_state().marker_written = true;
    } catch (const std::exception& error) {
        install_logger()->error("cannot write the pending-update marker for {}: {}", version,
                                error.what());
        return refusal(NOT_INSTALLED_REASON,
                       fmt::format("cannot write the pending-update marker: {}", error.what()));
    }

    steps::ExecuteOptions options;
    options.status_reader = status_reader(*backend);
    run_state().disturbed = true;
    const Json result = steps::execute(plan.value("steps", Json::array()), options);

    if (result.value("ok", false)) {
        std::string ran;
        for (const Json& name : result.value("ran", Json::array())) {
            if (!ran.empty()) ran += ", ";
            ran += text::as_text(name);
        }
        install_logger()->info("update {} installed and started", version);
        return outcome(INSTALLED, EXIT_OK, version,
                       fmt::format("Quillmarsh updated to version {}.", version),
                       fmt::format("ran: {}", ran));
    }

    return after_failed_steps(*backend, state_dir, version, from_version, plan, result);
}

Json run_rollback(const fs::path& state_dir) {
    const std::optional<Json> marker = update::rollback::pending(state_dir);
    if (!marker) return refusal("There's no update to undo.", "no pending marker");
    auto backend = platform_dispatch::updater_backend();
    if (!backend) return refusal(NO_BACKEND_REASON, "no platform updater backend");

    const std::string version = text_of(*marker, "version");
    const std::string previous = text_of(*marker, "previous_version");
    const std::string starts = marker->contains("starts") && !(*marker)["starts"].is_null()
                                   ? text::as_text((*marker)["starts"])
                                   : std::string("0");
    const Json rolled = roll_back(*backend, state_dir, version, previous,
                                  fmt::format("unconfirmed after {} starts", starts));
    quarantine_after_rollback(state_dir, version, rolled, "confirmation",
                              fmt::format("rolled back after {} starts without a check-in", starts),
                              unless_empty(previous), true);
    return rolled;
}

}  // namespace quillmarsh::updater
