// SPDX-License-Identifier: MIT
// Running due timers: order, timing, the thread they run on, re-arming.
#include <algorithm>
#include <gtest/gtest.h>
#include <thread>

#include "support.h"

using wq::Log;

// Every callback runs on the alarm thread, never before its second, in
// queue order: by expiry, ties in setting order.  The timers are set from a
// callback, so that the alarm thread cannot run the due ones before the
// rest are set.
TEST(Dispatch, RunsTimersInExpiryOrderAndNeverEarly)
{
    static const int32_t delays[] = {2, 0, 1, -1, 2, 1, 0};
    static const int n = sizeof delays / sizeof delays[0];
    static Log log;
    static time_t now;
    static bool one_second;
    struct Setter {
        static void run(void *)
        {
            now = wq::start_of_second();
            for (int i = 0; i < n; ++i)
                log.set(i, delays[i]);
            one_second = time(nullptr) == now;
        }
    };
    thread_settimer(0, Setter::run, nullptr);
    std::vector<int> expected;
    for (int i = 0; i < n; ++i)
        expected.push_back(i);
    std::stable_sort(expected.begin(), expected.end(),
                     [&](int a, int b) { return delays[a] < delays[b]; });

    ASSERT_TRUE(log.wait_for(n, 7));
    ASSERT_TRUE(one_second);
    EXPECT_EQ(log.ids(), expected);
    for (const Log::Entry &e : log.entries()) {
        time_t due = now + std::max(delays[e.id], 0);
        EXPECT_GE(e.time_shown, due) << "timer " << e.id << " ran early";
        EXPECT_LE(e.second, due + 2) << "timer " << e.id << " ran late";
        EXPECT_TRUE(e.on_alarm_thread);
    }
}

// Three timers due in one second run one after another in one pass; each
// callback here takes a while, and none may overlap the next.
TEST(Dispatch, ThreeTimersDueTogetherRunInOnePass)
{
    static std::atomic<int> running{0};
    static std::atomic<bool> overlapped{false};
    static Log log;
    struct Slow {
        static void run(void *id)
        {
            if (running++ != 0)
                overlapped = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            --running;
            log.add(static_cast<int>(reinterpret_cast<intptr_t>(id)));
        }
    };
    time_t now = wq::start_of_second();
    for (intptr_t id = 1; id <= 3; ++id)
        thread_settimer(1, Slow::run, reinterpret_cast<void *>(id));

    ASSERT_TRUE(log.wait_for(3, 4));
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(overlapped);
    for (const Log::Entry &e : log.entries())
        EXPECT_EQ(e.second, log.entries()[0].second) << "not one pass";
    EXPECT_GE(log.entries()[0].time_shown, now + 1);
}

TEST(Dispatch, LastTimerLeavesTheAlarmDisarmed)
{
    Log log;
    log.set(1, 1);
    ASSERT_TRUE(log.wait_for(1, 3));
    EXPECT_EQ(wq::alarm_seconds_left(), 0);
    EXPECT_TRUE(wq::pending_timers().empty());
}

// A timer set by the last callback of a dispatch rings: the dispatch, whose
// last step arms the alarm for the first timer left, sees it.  Due at once,
// it runs right after the callback, in the same dispatch, with no ring in
// between; due a second later, in its second.
struct CallbackSettingCase {
    const char *name;
    int32_t delay;  // of the first timer, and of the one its callback sets
};

void PrintTo(const CallbackSettingCase &c, std::ostream *os)
{
    *os << c.name;
}

class LastCallbackSetting : public testing::TestWithParam<CallbackSettingCase> {};

TEST_P(LastCallbackSetting, StillGetsItRung)
{
    static Log log;
    static int32_t delay;
    delay = GetParam().delay;
    struct Chain {
        static void run(void *)
        {
            log.add(1);
            log.set(2, delay);
        }
    };
    thread_settimer(delay, Chain::run, nullptr);
    ASSERT_TRUE(log.wait_for(2, 2 * delay + 2 + wq::scheduling_slack));
    std::vector<Log::Entry> e = log.entries();
    EXPECT_TRUE(e[1].on_alarm_thread);
    EXPECT_GE(e[1].time_shown, e[0].time_shown + delay) << "ran early";
    if (delay == 0)
        EXPECT_LE(e[1].wall - e[0].wall, 0.010 + wq::scheduling_slack) << "not run in the same dispatch";
    else
        EXPECT_LT(e[1].wall, wq::latest_ring(e[0].time_shown + delay, e[0].wall)) << "ran after its due second";
}

INSTANTIATE_TEST_SUITE_P(Dispatch, LastCallbackSetting, testing::Values(
    CallbackSettingCase{"due_at_once", 0},
    CallbackSettingCase{"due_a_second_later", 1}),
    [](const testing::TestParamInfo<CallbackSettingCase> &i) { return std::string(i.param.name); });
