// The grant held in memory: the broker's short-lived authority for this
// device's tunnels. Never persisted: a new process has not been given one.
#pragma once

#include <mutex>
#include <optional>

#include "utils/json.h"

namespace quillmarsh::tunnel {

// A grant lives about five minutes; refreshing a minute early keeps a slow
// broker answer from letting it lapse under a working tunnel.
inline constexpr double REFRESH_MARGIN_SECONDS = 60.0;
// Lifetime assumed for a grant that names no expiry of its own.
inline constexpr double DEFAULT_GRANT_SECONDS = 300.0;

class GrantCache {
  public:
    // Hold `grant`, received at `now` (epoch seconds).
    void store(const Json& grant, double now);
    void clear();
    // The held grant, or null.
    Json grant() const;
    bool held() const;
    // No grant held, or the held one expires within the margin.
    bool needs_refresh(double now) const;
    // Seconds until the held grant expires, never below 0; 0 without one.
    double seconds_remaining(double now) const;

  private:
    mutable std::mutex mutex_;
    Json grant_;
    double expires_at_ = 0.0;
};

}  // namespace quillmarsh::tunnel
