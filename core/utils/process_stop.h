// The process-wide word that the service is stopping. Work that only informs
// (a posture probe's long-running tool) gives up when it is said, so a stop
// is never held up by it; the teardown's own work never looks at it.
#pragma once

#include <atomic>

namespace quillmarsh::process_stop {

inline std::atomic<bool>& flag() noexcept {
    static std::atomic<bool> stopping{false};
    return stopping;
}

}  // namespace quillmarsh::process_stop
