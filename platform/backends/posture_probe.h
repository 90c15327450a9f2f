// Running one posture probe of a collector: whatever the probe throws is
// logged at debug on the collector's logger and answered with `fallback`,
// so one probe's failure never reaches the caller or the other probes.
#pragma once

#include <exception>

#include "utils/log_router.h"

namespace quillmarsh::platform_dispatch {

template <class T, class F>
T guarded_probe(const log_router::Logger& log, const char* name, T fallback, F&& probe) noexcept {
    try {
        return probe();
    } catch (const std::exception& error) {
        try {
            log->debug("posture probe {} failed: {}", name, error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log->debug("posture probe {} failed", name);
        } catch (...) {
        }
    }
    return fallback;
}

}  // namespace quillmarsh::platform_dispatch
