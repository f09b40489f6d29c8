// SPDX-License-Identifier: MIT
// The ring: armed within the due second whatever was pending and whatever
// instant the timer was set at; a host's alarm(0) healed within the stated
// time; due timers run at once.
#include <climits>
#include <gtest/gtest.h>
#include <thread>

#include "support.h"

using wq::Log;

namespace {

void nothing(void *) {}

// A timer due at once runs within this of its setting.
constexpr double at_once = 0.010;

// The wall-clock instant the pending alarm rings at; 0 when none is.
double ring_instant()
{
    double left = wq::alarm_seconds_left();
    return left == 0 ? 0 : wq::wall_seconds() + left;
}

} // namespace

// A later timer armed the ring first; the sooner one set next must get a
// ring at the start of its own second.  A ring at the first instant of the
// second after it, which the old test let through, runs it a second late.
TEST(Ring, SoonerTimerSetSecondStillRingsInItsSecond)
{
    time_t now = wq::start_of_second();
    alarm(0);
    thread_settimer(2, nothing, nullptr);
    thread_settimer(1, nothing, nullptr);
    ASSERT_EQ(time(nullptr), now);
    double ring = ring_instant();
    EXPECT_GE(ring, static_cast<double>(now + 1)) << "armed early";
    EXPECT_LT(ring, static_cast<double>(now + 1) + 0.5) << "armed for the end of the due second or later";
}

// time() shows the old second for a few milliseconds after CLOCK_REALTIME
// has turned.  A timer set in that window is due in time()'s second + 1,
// and must run in that second, not a second later.
TEST(Ring, TimerSetBeforeTimeTurnsRingsInItsSecond)
{
    double give_up = wq::steady_seconds() + 3;
    time_t shown;
    for (;;) {
        timespec precise;
        clock_gettime(CLOCK_REALTIME, &precise);
        shown = time(nullptr);
        if (shown < precise.tv_sec)
            break;
        if (wq::steady_seconds() > give_up)
            GTEST_SKIP() << "time() never lagged CLOCK_REALTIME here";
    }
    Log log;
    log.set(1, 1);
    time_t due = shown + 1;
    double ring = ring_instant();  // none when the alarm thread was sent its signal
    EXPECT_LT(ring, static_cast<double>(due + 1)) << "armed past the due second";

    ASSERT_TRUE(log.wait_for(1, 3));
    Log::Entry e = log.entries()[0];
    EXPECT_GE(e.time_shown, due) << "ran early";
    EXPECT_LT(e.wall, static_cast<double>(due + 1)) << "ran after its due second";
}

// The ring is kept in memory, and the kernel's alarm is read only once a
// second: a host's alarm(0) must be noticed by the first setting in a later
// second of time(), though that setting comes later than the pending timer
// and would need no ring of its own.
TEST(Ring, HostsAlarmZeroIsHealedByTheFirstSettingInALaterSecond)
{
    time_t now = wq::start_of_second();
    thread_settimer(5, nothing, nullptr);
    double armed = ring_instant();
    ASSERT_NE(armed, 0);
    alarm(0);
    while (time(nullptr) == now) {}
    thread_settimer(100, nothing, nullptr);
    double ring = ring_instant();
    EXPECT_NE(ring, 0) << "the alarm was left disarmed";
    EXPECT_NEAR(ring, armed, 0.01) << "not armed again for the first timer";
}

// Zero and negative delays are due at once: with no one-second minimum
// left, they run within milliseconds, whatever else is pending.
struct AtOnceCase {
    const char *name;
    int32_t pending;  // a timer set before, this far ahead; 0: none
    int32_t delay;
};

void PrintTo(const AtOnceCase &c, std::ostream *os)
{
    *os << c.name;
}

class DueAtOnce : public testing::TestWithParam<AtOnceCase> {};

TEST_P(DueAtOnce, RunsWithinMillisecondsOfItsSetting)
{
    const AtOnceCase &c = GetParam();
    if (c.pending)
        thread_settimer(c.pending, nothing, nullptr);
    Log log;
    time_t shown = time(nullptr);
    double set_at = wq::wall_seconds();
    log.set(1, c.delay);
    ASSERT_TRUE(log.wait_for(1, 2));
    EXPECT_LE(log.entries()[0].wall - set_at, at_once + wq::scheduling_slack);
    EXPECT_GE(log.entries()[0].time_shown, shown);
    EXPECT_TRUE(log.entries()[0].on_alarm_thread);
}

INSTANTIATE_TEST_SUITE_P(Ring, DueAtOnce, testing::Values(
    AtOnceCase{"zero", 0, 0},
    AtOnceCase{"negative", 0, -7},
    AtOnceCase{"most_negative", 0, INT32_MIN},
    AtOnceCase{"zero_before_a_pending_timer", 10, 0},
    AtOnceCase{"zero_with_a_pending_timer_due_at_once", -1, 0}),
    [](const testing::TestParamInfo<AtOnceCase> &i) { return std::string(i.param.name); });

// A callback that sets a timer due at once has it run right after it, in
// the same dispatch, with no ring in between.
TEST(Ring, DueTimerSetByACallbackRunsRightAfterIt)
{
    static Log log;
    struct Chain {
        static void run(void *)
        {
            log.add(1);
            log.set(2, 0);
        }
    };
    thread_settimer(0, Chain::run, nullptr);
    ASSERT_TRUE(log.wait_for(2, 2));
    std::vector<Log::Entry> e = log.entries();
    EXPECT_LE(e[1].wall - e[0].wall, at_once + wq::scheduling_slack);
    EXPECT_TRUE(e[1].on_alarm_thread);
}
