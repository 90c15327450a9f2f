// Posture: the machine's signals, the desktop session's report, the local
// preview, the broker's verdict and the org's requirements.
//
// Lock order: posture_mutex_, then display_mutex_ or heartbeat_mutex_. The
// preview is stored while posture_mutex_ is held, so a preview computed
// against requirements that were just replaced can never overwrite the newer
// one. Never takes the controller lock: connect calls posture() holding it.
#include <fmt/format.h>
#include <chrono>

#include "agent_controller.h"
#include "broker/protocol.h"
#include "os_specific/backends/os_settings.h"
#include "os_specific/platform_dispatch.h"
#include "posture/collectors.h"
#include "posture/evaluator.h"
#include "posture/signals.h"
#include "posture/user_context.h"
#include "utils/constants.h"
#include "utils/dryrun.h"
#include "utils/errors.h"
#include "utils/log_router.h"

namespace quillmarsh::service {

namespace {

log_router::Logger controller_posture_logger() {
    return log_router::get_logger("misc", "service");
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Json posture_answer(const Json& signals, const Json& preview, Json verdict) {
    Json out = Json::object();
    out["signals"] = signals;
    out["preview"] = preview;
    out["verdict"] = std::move(verdict);
    out["checks"] = posture::evaluator::checklist(preview);
    out["failing"] = posture::evaluator::failing_checks(preview);
    return out;
}

}  // namespace

Json AgentController::posture(bool refresh) {
    const Json collected = posture::collectors::collect();
    Json report;
    std::optional<double> reported_at;
    {
        // Read as a pair: report_user_posture replaces both together.
        std::lock_guard<std::mutex> lock(posture_mutex_);
        report = posture_.user_posture;
        reported_at = posture_.user_posture_at;
    }
    const Json merged = posture::user_context::merge_user_signals(collected, report, reported_at,
                                                                  monotonic_seconds());
    const Json signals = posture::signals::normalize(merged);
    Json preview;
    {
        std::lock_guard<std::mutex> lock(posture_mutex_);
        posture_.last_signals = signals;
        preview = posture::evaluator::preview(signals, posture_.posture_policy);
        std::lock_guard<std::mutex> display(display_mutex_);
        display_.last_preview = preview;
    }

    if (!refresh || state() == constants::STATE_UNENROLLED)
        return posture_answer(signals, preview, nullptr);
    const auto device = device_uuid();
    if (!device) return posture_answer(signals, preview, nullptr);

    Json answer;
    try {
        answer = broker()->report_posture(*device, signals);
    } catch (const broker::ProtocolError& error) {
        throw BrokerError(std::string("posture answer refused: ") + error.what(),
                          UNREADABLE_ANSWER_REASON);
    }
    {
        std::lock_guard<std::mutex> lock(heartbeat_mutex_);
        heartbeat_.last_posture = answer;
    }
    const Json verdict = answer.is_object() ? answer.value("verdict", Json()) : Json();
    return posture_answer(signals, preview, verdict);
}

Json AgentController::report_user_posture(const Json& payload) {
    // Validated before anything is held: a refused report changes nothing.
    Json signals = posture::user_context::validate_report(payload);
    const double now = monotonic_seconds();
    Json out = Json::object();
    std::lock_guard<std::mutex> lock(posture_mutex_);
    if (posture_.user_posture_at &&
        now - *posture_.user_posture_at < constants::USER_POSTURE_MIN_INTERVAL_SECONDS) {
        out["accepted"] = false;
        out["reason"] = "reporting too often; ignored";
        out["signals"] = posture_.user_posture;
        return out;
    }
    posture_.user_posture = signals;
    posture_.user_posture_at = now;
    out["accepted"] = true;
    out["reason"] = nullptr;
    out["signals"] = std::move(signals);
    return out;
}

Json AgentController::open_os_setting(const std::string& signal) {
    const auto& panes = constants::SIGNAL_TO_PANE();
    const auto found = panes.find(signal);
    if (found == panes.end())
        throw AgentError(fmt::format("no settings pane for '{}'", signal),
                         "Quillmarsh doesn't know which settings page fixes that.");
    const std::string& pane = found->second;

    auto backend = platform_dispatch::os_settings_backend();
    if (!backend) {
        Json out = Json::object();
        out["opened"] = false;
        out["pane"] = pane;
        out["where"] = "Open your system settings and look for this there.";
        out["reason"] = "no settings backend on this platform";
        out["argv"] = nullptr;
        out["dry_run"] = dryrun::is_dry_run();
        return out;
    }
    Json answer = backend->open_pane(pane);
    const Json opened = answer.is_object() ? answer.value("opened", Json()) : Json();
    controller_posture_logger()->info(
        "open_os_setting({}) -> pane={} opened={}", signal, pane,
        opened.is_boolean() ? (opened.get<bool>() ? "True" : "False") : "None");
    return answer;
}

Json AgentController::last_signals() const {
    std::lock_guard<std::mutex> lock(posture_mutex_);
    return posture_.last_signals;
}

bool AgentController::_apply_posture_requirements(const Json& document) {
    // Absent and refused alike keep what is held: a malformed answer must
    // never clear the requirements.
    if (!document.is_object()) return false;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(posture_mutex_);
        if (document == posture_.posture_policy) return false;
        posture_.posture_policy = document;
        if (!posture_.last_signals.is_null()) {
            Json preview = posture::evaluator::preview(posture_.last_signals, document);
            std::lock_guard<std::mutex> display(display_mutex_);
            display_.last_preview = std::move(preview);
        }
        auto it = document.find("signals");
        if (it != document.end() && it->is_array()) count = it->size();
    }
    controller_posture_logger()->info("org posture requirements updated: {} signals", count);
    return true;
}

}  // namespace quillmarsh::service
