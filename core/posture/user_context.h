// What the desktop user's session reports about itself (the screen lock lives
// there, out of the service's sight), and how it joins the machine's signals.
//
// The report comes from an unprivileged process under the user's control, so
// it is hostile input: only allowlisted signals with the right types pass,
// and a report only fills signals the machine itself left undetermined. It
// can never overturn a measurement.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::posture::user_context {

// The signals only the desktop session can see.
const std::vector<std::string>& REPORTABLE_SIGNALS();

// A report stays usable for two posture intervals, so one missed report from
// the UI does not drop the signal, while a UI that stopped long ago does not
// vouch for the present.
inline constexpr double REPORT_FRESH_SECONDS = 1800.0;

// `{"signals": {name: value, ...}}` with nothing else. Returns the cleaned
// signals map. Raises IpcValidationError naming what is wrong: not a map, a
// member other than `signals`, a signal outside the allowlist, or a value of
// the wrong type.
Json validate_report(const Json& payload);

// Whether a report accepted at `reported_at` (monotonic seconds) may still be
// used at `now`.
bool is_fresh(std::optional<double> reported_at, double now);

// The machine's signals with undetermined (absent or null) allowlisted
// signals filled from a fresh report, and `raw.signal_sources` naming the
// source of every determined signal. Never raises on odd input.
Json merge_user_signals(const Json& machine, const Json& report, std::optional<double> reported_at,
                        double now);

}  // namespace quillmarsh::posture::user_context
