// SPDX-License-Identifier: MIT
// The ring: armed within the due second whatever was pending and whatever
// instant the timer was set at; a host's alarm(0) healed within the stated
// time; due timers run at once.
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
    double ring = ring_instant();  // none when the alarm thread was sent its signal
    EXPECT_LT(ring, static_cast<double>(due + 1)) << "armed past the due second";

    double until = wq::steady_seconds() + 3;
    std::vector<Log::Entry> ran;
    auto mine = [&] { return std::find_if(ran.begin(), ran.end(), [&](const Log::Entry &e) { return e.id == id; }); };
    while ((ran = log.entries(), mine() == ran.end()) && wq::steady_seconds() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(mine(), ran.end()) << "never ran";
    EXPECT_GE(mine()->time_shown, due) << "ran early";
    EXPECT_LT(mine()->wall, static_cast<double>(due + 1)) << "ran after its due second";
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

// thread_timer_setalarm() after a host's own alarm call.  The library
// remembers its last ring; the fault this catches is a memory left out of
// step with the kernel, so that a later setting due no sooner than the
// remembered ring is taken as served and never rings.  Each case first sets
// and deletes a timer due in 2 s, so a ring for that second is remembered.
struct HealCase {
    const char *name;
    bool pending;     // a timer due in 3 s stays pending across the heal
    double host_ring;  // the host's setitimer() before the heal; 0: alarm(0)
};

void PrintTo(const HealCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostAlarmThenHeal : public testing::TestWithParam<HealCase> {};

void host_alarm(double seconds)
{
    itimerval v = {};
    v.it_value.tv_sec = static_cast<time_t>(seconds);
    v.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(v.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &v, nullptr);
}

TEST_P(HostAlarmThenHeal, LeavesTheRingTheNextTimerNeeds)
{
    const HealCase &c = GetParam();
    time_t now = wq::start_of_second();
    thread_deletetimer(thread_settimer(2, nothing, nullptr));
    Log log;
    time_t due = now + (c.pending ? 3 : 2);
    if (c.pending)
        log.set(1, 3);
    double host_at = wq::wall_seconds() + c.host_ring;
    host_alarm(c.host_ring);
    thread_timer_setalarm();
    bool host_sooner = c.host_ring != 0 && host_at < static_cast<double>(due);

    double ring = ring_instant();
    if (c.pending)
        EXPECT_NEAR(ring, host_sooner ? host_at : static_cast<double>(due), 0.02) << "after the heal";
    else
        EXPECT_NEAR(ring, c.host_ring ? host_at : 0, 0.02) << "with none pending, the heal left the host's alarm";
    if (!c.pending) {
        log.set(1, 2);
        ring = ring_instant();
        EXPECT_NEAR(ring, host_sooner ? host_at : static_cast<double>(due), 0.02) << "the next setting";
    }
    ASSERT_EQ(time(nullptr), now) << "the second turned before the checks";

    ASSERT_TRUE(log.wait_for(1, static_cast<double>(due - now) + 1 + wq::scheduling_slack)) << "never ran";
    Log::Entry e = log.entries()[0];
    EXPECT_GE(e.time_shown, due) << "ran early";
    EXPECT_LT(e.wall, wq::latest_ring(due, 0)) << "ran after its due second";
}

INSTANTIATE_TEST_SUITE_P(Ring, HostAlarmThenHeal, testing::Values(
    HealCase{"cleared_none_pending", false, 0},
    HealCase{"cleared_one_pending", true, 0},
    HealCase{"longer_none_pending", false, 100},
    HealCase{"longer_one_pending", true, 100},
    HealCase{"shorter_none_pending", false, 0.4},
    HealCase{"shorter_one_pending", true, 0.4}),
    [](const testing::TestParamInfo<HealCase> &i) { return std::string(i.param.name); });

// A host's periodic ITIMER_REAL, as the library arms: while the host's
// next ring comes sooner than the library needs, the host's whole timer is
// put back, interval and all, and it goes on ringing (each ring a dispatch
// that finds nothing due); once the library needs a ring sooner than the
// host's next, the host's timer is replaced, its interval with it.  Either
// way the library's timer runs in its second.
struct HostPeriodCase {
    const char *name;
    double host_period;  // the host's value and interval
    int32_t delay;       // the library's timer
};

void PrintTo(const HostPeriodCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostPeriodicAlarm : public testing::TestWithParam<HostPeriodCase> {};

double interval_left()
{
    itimerval v;
    getitimer(ITIMER_REAL, &v);
    return static_cast<double>(v.it_interval.tv_sec) + static_cast<double>(v.it_interval.tv_usec) / 1e6;
}

TEST_P(HostPeriodicAlarm, KeepsItsPeriodOnlyWhileItRingsFirst)
{
    const HostPeriodCase &c = GetParam();
    time_t now = wq::start_of_second();
    itimerval host = {};
    host.it_value.tv_sec = host.it_interval.tv_sec = static_cast<time_t>(c.host_period);
    host.it_value.tv_usec = host.it_interval.tv_usec =
        static_cast<suseconds_t>((c.host_period - static_cast<double>(host.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &host, nullptr);
    Log log;
    log.set(1, c.delay);
    bool host_sooner = c.host_period < static_cast<double>(c.delay) - 0.1;
    EXPECT_NEAR(interval_left(), host_sooner ? c.host_period : 0, 1e-6) << "as the setting armed";
    if (host_sooner) {
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(c.host_period * 3500)));
        EXPECT_NEAR(interval_left(), c.host_period, 1e-6) << "lost after the host's own rings";
    }
    ASSERT_TRUE(log.wait_for(1, static_cast<double>(c.delay) + 1 + wq::scheduling_slack)) << "never ran";
    Log::Entry e = log.entries()[0];
    EXPECT_GE(e.time_shown, now + c.delay) << "ran early";
    EXPECT_LT(e.wall, wq::latest_ring(now + c.delay, 0)) << "ran after its due second";
    EXPECT_EQ(interval_left(), 0) << "kept once the library needed a sooner ring";
}

INSTANTIATE_TEST_SUITE_P(Ring, HostPeriodicAlarm, testing::Values(
    HostPeriodCase{"host_sooner", 0.2, 2},
    HostPeriodCase{"host_later", 5, 1}),
    [](const testing::TestParamInfo<HostPeriodCase> &i) { return std::string(i.param.name); });
