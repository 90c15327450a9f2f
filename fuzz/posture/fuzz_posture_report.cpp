// The desktop session's posture report is written by an unprivileged process
// the user controls. Whatever it sends, validation refuses with
// IpcValidationError or yields only allowlisted three-state signals; the
// merge never overturns a signal the machine determined; and the normaliser
// always yields the full vocabulary, encodable, and is stable on its output.
//
// Input: JSON. An object with "machine" takes "report" and "age"
// (seconds before now) beside it; anything else serves as both the machine's
// signals and the report.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "posture/signals.h"
#include "posture/user_context.h"
#include "utils/errors.h"

using namespace quillmarsh;
using namespace quillmarsh::posture;

namespace {

constexpr double NOW = 100000.0;

void check(bool ok) {
    if (!ok) std::abort();
}

bool reportable(const std::string& name) {
    const auto& names = user_context::REPORTABLE_SIGNALS();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void check_normal(const Json& in) {
    const Json out = signals::normalize(in);
    check(out.is_object() && out.size() == signals::BOOLEAN_SIGNALS.size() + 2);
    for (auto name : signals::BOOLEAN_SIGNALS) {
        const Json& value = out.at(std::string(name));
        check(value.is_boolean() || value.is_null());
    }
    if (out.at("av_present") == false) check(out.at("av_healthy") == false);
    const Json& version = out.at(std::string(signals::OS_VERSION));
    check(version.is_null() ||
          (version.is_string() && !version.get<std::string>().empty() &&
           version.get<std::string>().size() <= signals::MAX_OS_VERSION_CHARS));
    check(out.back().is_object() && (--out.end()).key() == "raw");
    if (out.at("raw").contains("signal_sources")) {
        for (const auto& [name, source] : out.at("raw").at("signal_sources").items()) {
            check(signals::is_known_signal(name) && !out.at(name).is_null() && source.is_string());
        }
    }
    // It reaches the IPC writer and the broker as is.
    (void)out.dump();
    check(signals::normalize(out) == out);
}

void check_merge(const Json& machine, const Json& report, std::optional<double> at) {
    const Json merged = user_context::merge_user_signals(machine, report, at, NOW);
    check(merged.is_object() && merged.contains("raw") && merged.at("raw").is_object());
    check(merged.at("raw").contains("signal_sources") &&
          merged.at("raw").at("signal_sources").is_object());
    const bool fresh = user_context::is_fresh(at, NOW);
    const Json held = machine.is_object() ? machine : Json::object();
    for (const auto& [name, value] : held.items()) {
        if (name == "raw") continue;
        check(merged.contains(name));
        // A determined machine signal stands, whatever the report says.
        if (!value.is_null()) check(merged.at(name) == value);
    }
    for (const auto& [name, value] : merged.items()) {
        if (name == "raw") continue;
        const auto was = held.find(name);
        if (was != held.end() && *was == value) continue;
        check(fresh && reportable(name) && report.is_object() && report.contains(name) &&
              report.at(name) == value && !value.is_null());
        check(merged.at("raw").at("signal_sources").at(name) == signals::SOURCE_USER_SESSION);
    }
    check_normal(merged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json doc = Json::parse(data, data + size, nullptr, false);
    if (doc.is_discarded()) return 0;
    Json machine = doc, report = doc;
    std::optional<double> at = NOW;
    if (doc.is_object() && doc.contains("machine")) {
        machine = doc["machine"];
        report = doc.value("report", Json());
        const Json age = doc.value("age", Json());
        at = age.is_number() ? std::optional<double>(NOW - age.get<double>()) : std::nullopt;
    }

    std::optional<Json> clean;
    try {
        clean = user_context::validate_report(report);
    } catch (const IpcValidationError& error) {
        check(std::string(error.what()).size() < 200);
    }
    if (clean) {
        check(clean->is_object() && clean->size() <= user_context::REPORTABLE_SIGNALS().size());
        for (const auto& [name, value] : clean->items())
            check(reportable(name) && (value.is_boolean() || value.is_null()));
        check(user_context::validate_report(Json{{"signals", *clean}}) == *clean);
        check_merge(machine, *clean, at);
    }
    // The merge is documented to take odd input too.
    check_merge(machine, report, at);
    check_merge(machine, report, std::nullopt);
    check_normal(doc);
    check_normal(machine);
    return 0;
}
