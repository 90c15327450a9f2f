/*
 * Gathers the device's posture signals, grades them locally against the org's requirements and, on
 * request, sends them to the broker for its verdict. The collected signals are merged with the
 * last accepted user report, and the merged set is kept so that new requirements can be graded
 * without collecting again. The signals, requirements, preview and broker answer share one record
 * under a mutex, which is not held while collecting or talking to the broker. Opening a settings
 * page is separate and touches none of that state.
 */
#include "posture_reporter.h"

#include <fmt/format.h>

#include "broker/client.h"
#include "broker/protocol.h"
#include "config_store.h"
#include "controller_texts.h"
#include "platform/backends/os_settings.h"
#include "platform/platform_dispatch.h"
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

// The checks and failing lists come from the local preview, so they are filled in even when the
// verdict is null.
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

PostureReporter::PostureReporter(Sources sources, const ConfigStore& config)
    : sources_(std::move(sources)), config_(config) {}

Json PostureReporter::posture(bool refresh) {
    const Json collected = posture::collectors::collect();
    Json report;
    std::optional<double> reported_at;
    {
        // Read as a pair: report_user_posture replaces both together.
        std::lock_guard<std::mutex> lock(mutex_);
        report = record_.user_posture;
        reported_at = record_.user_posture_at;
    }
    // reported_at was stamped by the same monotonic source as the time passed here, so the two can
    // be compared.
    const Json merged = posture::user_context::merge_user_signals(collected, report, reported_at,
                                                                  sources_.monotonic());
    const Json signals = posture::signals::normalize(merged);
    Json preview;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Signals, requirements and preview are handled under one lock. Otherwise
        // apply_requirements could run in between and have its new preview overwritten by one
        // graded on the old requirements.
        record_.last_signals = signals;
        preview = posture::evaluator::preview(signals, record_.requirements);
        record_.preview = preview;
    }

    if (!refresh || !sources_.enrolled()) return posture_answer(signals, preview, nullptr);
    // Without a device id there is nothing to report under, so the caller gets the local answer
    // with a null verdict, just as when not enrolled.
    const auto device = config_.device_uuid();
    if (!device) return posture_answer(signals, preview, nullptr);

    Json answer;
    try {
        // Only a protocol error is translated; other exceptions pass through. Either way the held
        // verdict stays as it was, while the signals and preview above are already updated.
        answer = sources_.broker()->report_posture(*device, signals);
    } catch (const broker::ProtocolError& error) {
        throw BrokerError(std::string("posture answer refused: ") + error.what(),
                          UNREADABLE_ANSWER_REASON);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The whole answer is held for last_posture, while this call's result carries only its
        // verdict member.
        record_.verdict = answer;
    }
    const Json verdict = answer.is_object() ? answer.value("verdict", Json()) : Json();
    return posture_answer(signals, preview, verdict);
}

Json PostureReporter::report_user_posture(const Json& payload) {
    // Validated before anything is held: a refused report changes nothing.
    Json signals = posture::user_context::validate_report(payload);
    const double now = sources_.monotonic();
    Json out = Json::object();
    std::lock_guard<std::mutex> lock(mutex_);
    // The interval runs from the last accepted report, because a refused one does not move the
    // time. With an interval of 10, reports at 0, 6 and 12 are accepted, ignored and accepted.
    if (record_.user_posture_at &&
        now - *record_.user_posture_at < constants::USER_POSTURE_MIN_INTERVAL_SECONDS) {
        out["accepted"] = false;
        out["reason"] = "reporting too often; ignored";
        // A refused caller gets back the signals still in force, not the ones it sent.
        out["signals"] = record_.user_posture;
        return out;
    }
    // Copied here because the same value is moved into the answer below.
    record_.user_posture = signals;
    record_.user_posture_at = now;
    out["accepted"] = true;
    out["reason"] = nullptr;
    out["signals"] = std::move(signals);
    return out;
}

Json PostureReporter::open_os_setting(const std::string& signal) {
    const auto& panes = constants::SIGNAL_TO_PANE();
    const auto found = panes.find(signal);
    // Only signals in the table get through, so the backend receives a pane name from the table
    // and never the caller's text.
    if (found == panes.end())
        throw AgentError(fmt::format("no settings pane for '{}'", signal),
                         "Quillmarsh doesn't know which settings page fixes that.");
    const std::string& pane = found->second;

    auto backend = platform_dispatch::os_settings_backend();
    // A platform without a backend is an ordinary answer, not an error: opened is false and the
    // text tells the user where to look.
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
    // Read only for the log line, where anything but a boolean shows as None; the backend's answer
    // is returned unchanged.
    const Json opened = answer.is_object() ? answer.value("opened", Json()) : Json();
    controller_posture_logger()->info(
        "open_os_setting({}) -> pane={} opened={}", signal, pane,
        opened.is_boolean() ? (opened.get<bool>() ? "True" : "False") : "None");
    return answer;
}

Json PostureReporter::last_signals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.last_signals;
}

Json PostureReporter::last_posture() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.verdict;
}

Json PostureReporter::preview() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return record_.preview;
}

// Returns true only when the held requirements really changed, so receiving the same document
// again neither regrades nor logs.
bool PostureReporter::apply_requirements(const Json& document) {
    // Absent and refused alike keep what is held: a malformed answer must
    // never clear the requirements.
    if (!document.is_object()) return false;
    std::size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (document == record_.requirements) return false;
        record_.requirements = document;
        // Before the first posture call there are no signals to grade; that call will use the
        // requirements stored here.
        if (!record_.last_signals.is_null())
            record_.preview = posture::evaluator::preview(record_.last_signals, document);
        auto it = document.find("signals");
        if (it != document.end() && it->is_array()) count = it->size();
    }
    controller_posture_logger()->info("org posture requirements updated: {} signals", count);
    return true;
}

void PostureReporter::adopt_verdict(const Json& verdict) {
    if (!verdict.is_string() || verdict.get<std::string>().empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Starts from the held answer so that its other members survive: adopting B over a verdict of
    // A with a reason beside it replaces A and keeps the reason. With no answer held, the record
    // has the verdict alone.
    Json record = record_.verdict.is_object() ? record_.verdict : Json::object();
    const Json old = json_member(record, "verdict");
    if (old != verdict) {
        log_router::get_logger("misc", "controller")
            ->info("the broker's posture grade changed on a beat: {} -> {}",
                   old.is_string() ? old.get<std::string>() : "None", verdict.get<std::string>());
    }
    record["verdict"] = verdict;
    record_.verdict = std::move(record);
}

}  // namespace quillmarsh::service
