// The local preview of a signal set against the org's requirements: the
// checklist the user sees. It guides the user only; the verdict that gates
// access is always the broker's.
//
// Preview map:
//   requirements  the required signal names, or null when none were served
//   grade         "pass", "warn" (a required signal undetermined) or "fail"
//                 (a required signal false); null without requirements
//   checks        the checklist, one entry per check:
//                   id        the check's name
//                   label     a short title
//                   signals   the signals it reads
//                   status    "pass", "fail" or "unknown"
//                   ok        true, false or null (never a pass when unknown)
//                   required  whether the org requires one of its signals
//                   pane      the settings pane of its first signal that has
//                             one (open_os_setting takes the signal), or null
#pragma once

#include <string>
#include <vector>

#include "utils/json.h"

namespace quillmarsh::posture::evaluator {

struct CheckSpec {
    std::string id;
    std::string label;
    std::vector<std::string> signals;
};

// The standard checks, always listed. A required signal none of them reads
// gets a check of its own named after the signal.
const std::vector<CheckSpec>& CHECKS();

// `signals` is a normalised signal set; `requirements` the requirements
// document (a map with a `signals` list) or null. Never raises.
Json preview(const Json& signals, const Json& requirements);

// The checks of a preview (an empty list for null or a malformed preview).
Json checklist(const Json& preview);

// The checks that fail: a false signal in a required check, or in any check
// while the org has stated no requirements. Unknown checks are not failing:
// they are not passing either, and show as unknown.
Json failing_checks(const Json& preview);

}  // namespace quillmarsh::posture::evaluator
