/*
 * Works out poll timing and session verdicts from times the caller passes in; no clock is read
 * here. Delays count from the last recorded poll, so record_poll must follow each poll, or
 * next_delay falls to 0 and stays there until the deadline.
 */
#include "device_login.h"

#include <algorithm>

namespace quillmarsh::device_login {

PollSchedule::PollSchedule(double interval, double expires_at, double start)
    : interval_(std::max(interval, MIN_INTERVAL_SECONDS)),
      deadline_(expires_at),
      last_poll_(start) {}

std::optional<double> PollSchedule::next_delay(double now) const {
    // With interval 5, the last poll at 100 and the deadline at 104, the next poll would fall at
    // 105, so there is none.
    const double next_at = last_poll_ + interval_;
    // A poll at or after the deadline could only be answered "expired".
    if (next_at >= deadline_ || now >= deadline_) return std::nullopt;
    return std::max(0.0, next_at - now);
}

void PollSchedule::record_poll(double now) {
    last_poll_ = now;
}

double PollSchedule::slow_down(std::optional<double> broker_interval) {
    // From 5, a broker value of 7 gives 10 and one of 30 gives 30.
    interval_ = std::max(interval_ + SLOW_DOWN_STEP_SECONDS, broker_interval.value_or(0.0));
    return interval_;
}

void PollSchedule::accept_interval(std::optional<double> broker_interval) {
    if (broker_interval && *broker_interval > interval_) interval_ = *broker_interval;
}

PollOutcome outcome_for(const std::string& code) {
    if (code == "authorization_pending") return POLL_PENDING;
    if (code == "slow_down") return POLL_SLOW_DOWN;
    if (code == "expired_token") return POLL_EXPIRED;
    // Any other code counts as a denial.
    return POLL_DENIED;
}

SessionDisposition session_disposition(std::optional<double> expires_at, double now,
                                       std::optional<double> checked_at) {
    // After a restart nothing is known of the session: ask the broker.
    if (!expires_at) return SESSION_REFRESH;
    if (now >= *expires_at) return SESSION_LAPSED;
    // Must precede the age test: a stamp in the future gives a negative age, which would pass as
    // live.
    if (checked_at && *checked_at > now + CLOCK_SKEW_SECONDS) return SESSION_UNKNOWN;
    if (!checked_at || now - *checked_at >= SESSION_CHECK_SECONDS) return SESSION_REFRESH;
    return SESSION_LIVE;
}

}  // namespace quillmarsh::device_login
