// Where the service's subsystem files are being written, for readers of those
// files (log tails, support bundles). Kept apart from log_router.h so that
// the many users of the router do not depend on it.
#pragma once

#include <filesystem>
#include <optional>

namespace quillmarsh::log_router {

// The directory configure() last attached (it may be the per-user fallback);
// none before the first configure().
std::optional<std::filesystem::path> service_log_dir();

}  // namespace quillmarsh::log_router
