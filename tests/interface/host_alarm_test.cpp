// SPDX-License-Identifier: MIT
// A host's own alarm (alarm(), setitimer(ITIMER_REAL)) beside the
// library's: cleared, shorter, longer or periodic, and how the library
// comes to hear of it.
#include <chrono>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"

using wq::Log;

namespace {

void nothing(void *) {}

// The wall-clock instant the pending alarm rings at, to a few microseconds;
// 0 when none is.
double ring_instant()
{
    return wq::pending_ring().earliest;
}

void host_alarm(double seconds)
{
    itimerval v = {};
    v.it_value.tv_sec = static_cast<time_t>(seconds);
    v.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(v.it_value.tv_sec)) * 1e6);
    setitimer(ITIMER_REAL, &v, nullptr);
}

} // namespace

// The library remembers its last ring and reads the kernel's alarm once a
// second; the fault this catches is a memory left out of step with the
// kernel, so that a setting due no sooner than the remembered ring is
// taken as served and never rings.  Each case first sets and deletes a
// timer due in 2 s, so a ring for that second is remembered; then the
// host arms its own, and the library hears of it
//   - by a call of thread_timer_setalarm() (call);
//   - by the first setting in a later second of time(), due later than
//     any and so needing no ring of its own (later_setting);
//   - or not at all: the host's shorter alarm rings for nothing, and that
//     ring re-arms (own_ring).
enum class Heal { call, later_setting, own_ring };

struct HostAlarmCase {
    const char *name;
    Heal by;
    bool pending;      // a timer due in 3 s stays pending across the heal
    double host_ring;  // the host's setitimer() before the heal; 0: alarm(0)
};

void PrintTo(const HostAlarmCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostAlarmHeal : public testing::TestWithParam<HostAlarmCase> {};

TEST_P(HostAlarmHeal, LeavesTheRingTheNextTimerNeeds)
{
    const HostAlarmCase &c = GetParam();
    // The rings are read against instants of one second: a try whose
    // second turned before its reads is not the case, and the next second
    // tries again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "the second turned before the reads in every try";
        time_t now = wq::start_of_second();
        thread_deletetimer(thread_settimer(2, nothing, nullptr));
        Log log;
        time_t due = now + (c.pending ? 3 : 2);
        int32_t pending = c.pending ? log.set(1, 3) : 0;
        double host_at = wq::wall_seconds() + c.host_ring;
        host_alarm(c.host_ring);
        bool host_sooner = c.host_ring != 0 && host_at < static_cast<double>(due);
        time_t healed_in = now;
        int32_t far = 0;
        if (c.by == Heal::call) {
            thread_timer_setalarm();
        } else if (c.by == Heal::later_setting) {
            while (time(nullptr) == now) {}
            healed_in = now + 1;
            far = thread_settimer(100, nothing, nullptr);
        }
        double healed_ring = ring_instant(), next_ring = 0;
        if (!c.pending) {
            pending = log.set(1, 2);
            next_ring = ring_instant();
        }
        if (time(nullptr) != healed_in) {
            // The next try starts from an empty queue and no ring counted
            // on, as this one did: the ring this one armed comes and finds
            // nothing.
            thread_deletetimer(pending);
            thread_deletetimer(far);
            while (time(nullptr) <= due)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }

        if (c.pending) {
            EXPECT_NEAR(healed_ring, host_sooner ? host_at : static_cast<double>(due), 0.02) << "after the heal";
        } else {
            EXPECT_NEAR(healed_ring, c.host_ring ? host_at : 0, 0.02) << "with none pending, the heal left the host's alarm";
            EXPECT_NEAR(next_ring, host_sooner ? host_at : static_cast<double>(due), 0.02) << "the next setting";
        }
        ASSERT_TRUE(log.wait_for(1, static_cast<double>(due - now) + 1 + wq::scheduling_slack)) << "never ran";
        Log::Entry e = log.entries()[0];
        EXPECT_GE(e.time_shown, due) << "ran early";
        EXPECT_LT(e.wall, wq::latest_ring(due, 0)) << "ran after its due second";
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(HostAlarm, HostAlarmHeal, testing::Values(
    HostAlarmCase{"cleared_none_pending", Heal::call, false, 0},
    HostAlarmCase{"cleared_one_pending", Heal::call, true, 0},
    HostAlarmCase{"longer_none_pending", Heal::call, false, 100},
    HostAlarmCase{"longer_one_pending", Heal::call, true, 100},
    HostAlarmCase{"shorter_none_pending", Heal::call, false, 0.4},
    HostAlarmCase{"shorter_one_pending", Heal::call, true, 0.4},
    HostAlarmCase{"cleared_one_pending_healed_by_a_later_setting", Heal::later_setting, true, 0},
    HostAlarmCase{"shorter_one_pending_healed_by_its_own_ring", Heal::own_ring, true, 0.4}),
    [](const testing::TestParamInfo<HostAlarmCase> &i) { return std::string(i.param.name); });

// A host's alarm(0) silences the library's alarm; the next setting, of any
// timer, heals it: the timer already due runs within a second, and the
// alarm is armed again for the one left.
TEST(HostAlarm, ClearedWithATimerOverdueIsHealedByTheNextSetting)
{
    Log log;
    wq::start_of_second();
    log.set(1, 1);
    alarm(0);
    EXPECT_FALSE(log.wait_for(1, 2.2)) << "rang without an alarm";
    log.set(2, 50);
    ASSERT_TRUE(log.wait_for(1, 1 + wq::scheduling_slack));
    EXPECT_EQ(log.ids(), std::vector<int>{1});
    double deadline = wq::steady_seconds() + 1;
    while (wq::alarm_seconds_left() == 0 && wq::steady_seconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(wq::alarm_seconds_left(), 5) << "not armed for the timer left, 10 s ahead at most";
}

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

INSTANTIATE_TEST_SUITE_P(HostAlarm, HostPeriodicAlarm, testing::Values(
    HostPeriodCase{"host_sooner", 0.2, 2},
    HostPeriodCase{"host_later", 5, 1}),
    [](const testing::TestParamInfo<HostPeriodCase> &i) { return std::string(i.param.name); });
