/*
 * Forwards update requests to the platform's updater backend and supplies a fixed answer when
 * there is none. Each entry point fetches the backend afresh through backend(). installer and
 * describe are noexcept and fall back when it throws a std::exception, while roll_back and
 * discard_previous let its exceptions reach the caller.
 */
#include "update/updater_seam.h"

#include "platform/backends/updater_service.h"
#include "platform/platform_dispatch.h"
#include "utils/log_router.h"

namespace quillmarsh::update::updater_seam {
namespace {

log_router::Logger updater_seam_logger() {
    return log_router::get_logger("misc", "update");
}

// A lookup that throws becomes null, so callers have a single case to test for.
std::shared_ptr<platform_dispatch::UpdaterBackend> backend() noexcept {
    try {
        return platform_dispatch::updater_backend();
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

Installer installer() noexcept {
    try {
        auto found = backend();
        if (!found) return {};
        return found->installer();
    } catch (const std::exception& error) {
        // Logging can throw too, and an exception leaving this noexcept function would end the
        // process.
        try {
            updater_seam_logger()->debug("platform updater backend refused to answer: {}",
                                         error.what());
        } catch (...) {
        }
        return {};
    }
}

Json roll_back(const Json& marker, const std::string& state_dir) {
    auto found = backend();
    if (!found)
        return {{"handed_off", false},
                {"reason", NO_UPDATER},
                {"detail", nullptr},
                {"steps", Json::array()}};
    return found->roll_back(marker, state_dir);
}

Json discard_previous(const Json& marker, const std::string& state_dir) {
    auto found = backend();
    if (!found) return {{"removed", false}, {"path", nullptr}, {"reason", NO_UPDATER}};
    return found->discard_previous(marker, state_dir);
}

Json describe() noexcept {
    try {
        auto found = backend();
        if (!found) return {{"available", false}, {"reason", NO_BACKEND_REASON}};
        Json out;
        // The inner handler covers a backend that exists but fails to answer, and gives its own
        // reason. Whatever else throws, logging included, reaches the outer one.
        try {
            out = found->describe();
        } catch (const std::exception& error) {
            updater_seam_logger()->debug("platform updater backend could not describe itself: {}",
                                         error.what());
            return {{"available", false},
                    {"reason",
                     "Quillmarsh couldn't determine how it would install an update on this "
                     "system."}};
        }
        // Callers can rely on an object with a boolean available: an array becomes {"available":
        // false}, and {"available": "yes"} turns false while its other keys stay.
        if (!out.is_object()) out = Json::object();
        if (!out.contains("available") || !out["available"].is_boolean()) out["available"] = false;
        return out;
    } catch (...) {
        return {{"available", false}, {"reason", NO_BACKEND_REASON}};
    }
}

}  // namespace quillmarsh::update::updater_seam
