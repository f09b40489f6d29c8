// SPDX-License-Identifier: MIT
// The ring: armed within the due second whatever was pending and whatever
// instant the timer was set at; due timers run at once.  A host's own
// alarm has host_alarm_test.cpp.
#include <algorithm>
#include <climits>
#include <sys/time.h>
#include <gtest/gtest.h>
#include <thread>

#include "support.h"

using wq::Log;

namespace {

void nothing(void *) {}

// A timer due at once runs within this of its setting.
constexpr double at_once = 0.010;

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
    wq::RingWindow ring = wq::pending_ring();
    EXPECT_GE(ring.latest, static_cast<double>(now + 1)) << "armed early";
    EXPECT_LT(ring.earliest, static_cast<double>(now + 1) + 0.5) << "armed for the end of the due second or later";
}

// time() shows the old second for a few milliseconds after CLOCK_REALTIME
// has turned.  A timer set in that window is due in time()'s second + 1,
// and must run in that second, not a second later.
TEST(Ring, TimerSetBeforeTimeTurnsRingsInItsSecond)
{
    double give_up = wq::steady_seconds() + 5;
    time_t shown;
    Log log;
    int id = 0;
    for (;;) {
        timespec precise;
        clock_gettime(CLOCK_REALTIME, &precise);
        shown = time(nullptr);
        // The setting must fall in the lag too, which a preemption on a
        // loaded machine may miss: then it is taken off and tried again
        // (a stall of a second may have let it run already, so each try
        // has an id of its own).
        if (shown < precise.tv_sec) {
            int32_t n = log.set(++id, 1);
            if (thread_timerdue(n) == shown + 1)
                break;
            thread_deletetimer(n);
        }
        if (wq::steady_seconds() > give_up)
            GTEST_SKIP() << "no setting fell where time() lagged CLOCK_REALTIME";
    }
    time_t due = shown + 1;
    // None is pending when the alarm thread was sent its signal.
    EXPECT_LT(wq::pending_ring().earliest, static_cast<double>(due + 1)) << "armed past the due second";

    double until = wq::steady_seconds() + 3;
    std::vector<Log::Entry> ran;
    auto mine = [&] { return std::find_if(ran.begin(), ran.end(), [&](const Log::Entry &e) { return e.id == id; }); };
    while ((ran = log.entries(), mine() == ran.end()) && wq::steady_seconds() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(mine(), ran.end()) << "never ran";
    EXPECT_GE(mine()->time_shown, due) << "ran early";
    EXPECT_LT(mine()->wall, static_cast<double>(due + 1)) << "ran after its due second";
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
