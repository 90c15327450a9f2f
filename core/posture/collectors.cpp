/*
 * Fetches the signal map from the platform's backend and turns a missing backend, a result that is
 * not an object or an exception into a fallback map that states the reason.
 */
#include "posture/collectors.h"

#include <exception>
#include <string>

#include "platform/backends/posture.h"
#include "platform/platform_dispatch.h"
#include "utils/log_router.h"

namespace quillmarsh::posture::collectors {

namespace {

Json nothing(const std::string& reason) {
    return Json{{"raw", {{"collector", nullptr}, {"reason", reason}}}};
}

}  // namespace

Json collect() noexcept {
    try {
        auto backend = platform_dispatch::posture_backend();
        if (!backend) return nothing("no posture collector on this platform");
        Json signals = backend->collect();
        return signals.is_object() ? signals : nothing("the posture collector gave no map");
    } catch (const std::exception& error) {
        // Logging and building the answer can throw too, and an exception leaving a noexcept
        // function ends the process.
        try {
            log_router::get_logger("posture", "collectors")
                ->warn("posture collection failed: {}", error.what());
            return nothing("posture collection failed");
        } catch (...) {
        }
    } catch (...) {
    }
    try {
        return nothing("posture collection failed");
    } catch (...) {
        // A null value needs no allocation.
        return Json();
    }
}

}  // namespace quillmarsh::posture::collectors
