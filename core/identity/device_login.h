// Timing and decisions of the device-authorisation sign-in: when to poll,
// what a refusal means, and what a held session needs.
#pragma once

#include <optional>
#include <string>

namespace quillmarsh::device_login {

enum class PollOutcome { POLL_PENDING, POLL_SLOW_DOWN, POLL_EXPIRED, POLL_DENIED, POLL_AUTHORIZED };
using enum PollOutcome;

enum class SessionDisposition { SESSION_LIVE, SESSION_LAPSED, SESSION_UNKNOWN, SESSION_REFRESH };
using enum SessionDisposition;

// A slow_down without an interval still backs off by this much.
inline constexpr double SLOW_DOWN_STEP_SECONDS = 5.0;
inline constexpr double MIN_INTERVAL_SECONDS = 1.0;
// A live session is confirmed with the broker this often.
inline constexpr double SESSION_CHECK_SECONDS = 300.0;
// A confirmation stamped further in the future than this means the clock
// moved; the session cannot be judged until it settles.
inline constexpr double CLOCK_SKEW_SECONDS = 120.0;

class PollSchedule {
  public:
    PollSchedule(double interval, double expires_at, double start);
    double deadline() const { return deadline_; }
    double interval() const { return interval_; }
    // Seconds to wait before the next poll, or nullopt when no poll could be
    // answered before the deadline.
    std::optional<double> next_delay(double now) const;
    void record_poll(double now);
    // Raises the interval, never lowers it; gives the new interval.
    double slow_down(std::optional<double> broker_interval);
    void accept_interval(std::optional<double> broker_interval);

  private:
    double interval_;
    double deadline_;
    double last_poll_;  // the start until the first poll
};

PollOutcome outcome_for(const std::string& code);

SessionDisposition session_disposition(std::optional<double> expires_at, double now,
                                       std::optional<double> checked_at);

}  // namespace quillmarsh::device_login
