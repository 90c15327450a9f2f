/*
 * Checks the timing and verdicts of a device-code login, with time passed in as plain numbers so
 * nothing sleeps. A PollSchedule is built from interval, lifetime and start time; each recorded
 * poll then moves the point from which the next delay is counted. The last test covers the
 * stateless half: which outcome an error word gives, and what to do with a session given its
 * expiry and last check.
 */
#include "identity/device_login.h"

#include <gtest/gtest.h>

namespace dl = quillmarsh::device_login;

TEST(PollSchedule, WaitsTheIntervalAndNeverPollsIntoTheDeadline) {
    dl::PollSchedule s(5, 100, 0);  // code valid until t=100
    EXPECT_EQ(s.next_delay(0), 5.0);
    // The first wait counts from the start: 5 seconds less the 3 already spent.
    EXPECT_EQ(s.next_delay(3), 2.0);
    s.record_poll(5);
    EXPECT_EQ(s.next_delay(5), 5.0);
    s.record_poll(94);
    EXPECT_EQ(s.next_delay(94), 5.0);  // a poll at 99 can still be answered
    s.record_poll(96);
    // 96 + 5 is 101, past the deadline of 100, so there is no further poll.
    EXPECT_EQ(s.next_delay(96), std::nullopt);
    EXPECT_EQ(s.next_delay(100), std::nullopt);
}

TEST(PollSchedule, SlowDownOnlyEverLengthensTheWait) {
    dl::PollSchedule s(5, 1000, 0);
    EXPECT_EQ(s.slow_down(std::nullopt), 10.0);  // no interval named: still backs off
    EXPECT_EQ(s.slow_down(30), 30.0);
    // Each call takes the larger of the named number and the current interval plus 5: 5 gives 10,
    // then 30 beats 15, then 35 beats 2.
    EXPECT_EQ(s.slow_down(2), 35.0);  // a smaller number never shortens it
    s.accept_interval(10);
    EXPECT_EQ(s.interval(), 35.0);
    s.accept_interval(40);
    EXPECT_EQ(s.interval(), 40.0);
    s.record_poll(100);
    EXPECT_EQ(s.next_delay(100), 40.0);
    EXPECT_EQ(dl::PollSchedule(0, 100, 0).interval(), dl::MIN_INTERVAL_SECONDS);
}

TEST(DeviceLogin, OutcomesAndSessionDispositions) {
    EXPECT_EQ(dl::outcome_for("authorization_pending"), dl::POLL_PENDING);
    EXPECT_EQ(dl::outcome_for("slow_down"), dl::POLL_SLOW_DOWN);
    EXPECT_EQ(dl::outcome_for("expired_token"), dl::POLL_EXPIRED);
    EXPECT_EQ(dl::outcome_for("access_denied"), dl::POLL_DENIED);
    // A word outside the known set ends the login instead of polling on.
    EXPECT_EQ(dl::outcome_for("unspecified"), dl::POLL_DENIED);

    struct Row {
        std::optional<double> expires, checked;
        double now;
        dl::SessionDisposition expected;
    };
    // Expiry equal to now already counts as lapsed. A check 50 seconds old is live, one 850
    // seconds old needs a refresh, and one dated after now gives unknown.
    for (const Row& row : {Row{std::nullopt, std::nullopt, 10, dl::SESSION_REFRESH},  // restart
                           Row{1000, 900, 1000, dl::SESSION_LAPSED},
                           Row{1000, 900, 950, dl::SESSION_LIVE},
                           Row{1000, 100, 950, dl::SESSION_REFRESH},
                           Row{1000, std::nullopt, 950, dl::SESSION_REFRESH},
                           Row{100000, 5000, 950, dl::SESSION_UNKNOWN}}) {
        EXPECT_EQ(dl::session_disposition(row.expires, row.now, row.checked), row.expected)
            << row.now;
    }
}
