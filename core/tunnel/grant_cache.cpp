/*
 * Keeps the grant and its expiry together under one mutex, so a reader never pairs one grant with
 * another's expiry. Callers pass in the current time.
 */
#include "grant_cache.h"

#include <algorithm>
#include <chrono>

#include "broker/protocol.h"

namespace quillmarsh::tunnel {

void GrantCache::store(const Json& grant, double now) {
    // Stands when expires_at is absent, not a string or unparsable: a grant stored at 1000 then
    // expires at 1300 and needs a refresh from 1240.
    double expires = now + DEFAULT_GRANT_SECONDS;
    if (grant.is_object() && grant.contains("expires_at") && grant["expires_at"].is_string()) {
        if (auto at = broker::parse_utc_time(grant["expires_at"].get<std::string>())) {
            expires = std::chrono::duration<double>(at->time_since_epoch()).count();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    grant_ = grant;
    expires_at_ = expires;
}

void GrantCache::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    grant_ = nullptr;
    expires_at_ = 0.0;
}

// Answers a copy, which stays valid after a later store or clear.
Json GrantCache::grant() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grant_;
}

bool GrantCache::held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !grant_.is_null();
}

bool GrantCache::needs_refresh(double now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return grant_.is_null() || now >= expires_at_ - REFRESH_MARGIN_SECONDS;
}

double GrantCache::seconds_remaining(double now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (grant_.is_null()) return 0.0;
    return std::max(0.0, expires_at_ - now);
}

}  // namespace quillmarsh::tunnel
