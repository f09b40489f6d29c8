// SPDX-License-Identifier: MIT
// Setting and deleting timers: numbering, queue order, alarm arming.
#include <algorithm>
#include <climits>
#include <random>
#include <cmath>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "support.h"

using wq::Log;
using wq::Pending;
using wq::pending_timers;

namespace {

void nothing(void *) {}

} // namespace

TEST(Queue, NumbersStartAtTwoAndNeverRepeat)
{
    EXPECT_EQ(thread_settimer(100, nothing, nullptr), 2);
    EXPECT_EQ(thread_settimer(100, nothing, nullptr), 3);
    thread_deletetimer(2);
    thread_deletetimer(3);
    EXPECT_EQ(thread_settimer(100, nothing, nullptr), 4);
    EXPECT_EQ(timer_number, 4);
}

// Set on the alarm thread, where the ones due at once cannot run yet.
TEST(Queue, SortedByExpiryWithTiesInSettingOrder)
{
    const int32_t delays[] = {5, 3, 5, 1, 3, 0, -4, 1};
    std::vector<Pending> expected, seen;
    time_t now = 0;
    wq::run_on_alarm_thread([&] {
        now = wq::start_of_second();
        for (int32_t d : delays)
            expected.push_back({static_cast<int32_t>(now + d), thread_settimer(d, nothing, nullptr)});
        seen = pending_timers();
    });
    ASSERT_EQ(expected.back().number, 10);
    ASSERT_EQ(static_cast<time_t>(expected[0].expire_time), now + 5) << "the second turned while setting";

    std::stable_sort(expected.begin(), expected.end(),
                     [](const Pending &a, const Pending &b) { return a.expire_time < b.expire_time; });
    EXPECT_EQ(seen, expected);
}

// The host's copy of a due second saturates at the ends of the 32-bit
// range; the queue still sorts by the true second.
TEST(Queue, ExtremeDelaysSortByTheirTrueSecond)
{
    std::vector<Pending> seen;
    time_t now = 0;
    wq::run_on_alarm_thread([&] {
        now = wq::start_of_second();
        thread_settimer(INT32_MAX, nothing, nullptr);
        thread_settimer(INT32_MIN, nothing, nullptr);
        seen = pending_timers();
    });
    int64_t soonest = std::max<int64_t>(INT32_MIN, now + int64_t{INT32_MIN});
    EXPECT_EQ(seen, (std::vector<Pending>{{static_cast<int32_t>(soonest), 4}, {INT32_MAX, 3}}));
}

// The alarm is armed for the first timer, never later than a ring already
// pending: a host's longer alarm gives way, its shorter one stays.  (A timer
// due at once needs no arming: see the ring's tests.)
struct AlarmCase {
    const char *name;
    unsigned host_alarm;  // the host's own alarm() before the settings; 0: none
    std::vector<int32_t> delays;
    double expected_left;  // right after the last setting
};

void PrintTo(const AlarmCase &c, std::ostream *os)
{
    *os << c.name;
}

class AlarmArming : public testing::TestWithParam<AlarmCase> {};

TEST_P(AlarmArming, ArmsForTheFirstTimer)
{
    const AlarmCase &c = GetParam();
    wq::start_of_second();
    alarm(c.host_alarm);
    for (int32_t d : c.delays)
        thread_settimer(d, nothing, nullptr);
    double left = wq::alarm_seconds_left();
    EXPECT_LE(left, c.expected_left);
    EXPECT_GT(left, c.expected_left - 0.5);
}

INSTANTIATE_TEST_SUITE_P(Queue, AlarmArming, testing::Values(
    AlarmCase{"one_timer", 0, {10}, 10},
    AlarmCase{"later_timer_keeps_first", 0, {10, 30}, 10},
    AlarmCase{"earlier_timer_takes_over", 0, {10, 4}, 4},
    AlarmCase{"hosts_longer_alarm_gives_way", 100, {5}, 5},
    AlarmCase{"hosts_shorter_alarm_stays", 2, {10}, 2}),
    [](const testing::TestParamInfo<AlarmCase> &i) { return std::string(i.param.name); });

// A timer that does not become first leaves the pending ring alone: moved
// to a fresh reading, the ring would slip later with every setting.
TEST(Queue, SettingThatDoesNotComeFirstKeepsThePendingRing)
{
    wq::start_of_second();
    thread_settimer(10, nothing, nullptr);
    double armed = wq::steady_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    thread_settimer(30, nothing, nullptr);
    double kept = 10 - (wq::steady_seconds() - armed);
    double left = wq::alarm_seconds_left();
    EXPECT_LE(left, kept + 0.01);
    EXPECT_GT(left, kept - 0.1);
}

TEST(Queue, DeletingUnknownNumbersChangesNothing)
{
    Log log;
    int32_t fired = log.set(1, 0);
    ASSERT_TRUE(log.wait_for(1, 3));
    int32_t deleted = thread_settimer(50, nothing, nullptr);
    thread_deletetimer(deleted);
    thread_settimer(60, nothing, nullptr);
    thread_settimer(70, nothing, nullptr);
    const std::vector<Pending> before = pending_timers();

    for (int32_t n : {0, 1, -1, 999, INT32_MAX, INT32_MIN, fired, deleted}) {
        thread_deletetimer(n);
        EXPECT_EQ(pending_timers(), before) << "after deleting " << n;
    }
    EXPECT_EQ(timer_number, 5);
}

TEST(Queue, DeletedOnlyTimerLeavesAlarmThatRingsForNothing)
{
    Log log;
    wq::start_of_second();
    thread_deletetimer(log.set(1, 1));
    EXPECT_GT(wq::alarm_seconds_left(), 0);
    EXPECT_TRUE(pending_timers().empty());

    double deadline = wq::steady_seconds() + 3;
    while (wq::alarm_seconds_left() > 0 && wq::steady_seconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(wq::alarm_seconds_left(), 0) << "the alarm never rang";
    EXPECT_FALSE(log.wait_for(1, 0.2));
}

// Callbacks run without the lock, so one may delete the timers after it,
// even one due in the same second.
TEST(Queue, CallbackDeletesLaterTimers)
{
    Log log;
    static int32_t victims[2];
    struct Deleter {
        static void run(void *log)
        {
            thread_deletetimer(victims[0]);
            thread_deletetimer(victims[1]);
            static_cast<Log *>(log)->add(1);
        }
    };
    wq::start_of_second();
    thread_settimer(1, Deleter::run, &log);
    victims[0] = log.set(2, 1);
    victims[1] = log.set(3, 2);
    log.set(4, 3);

    ASSERT_TRUE(log.wait_for(2, 6));
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 4}));
    EXPECT_TRUE(pending_timers().empty());
}

// Past the largest number, numbering starts again at 2 and steps over every
// number that is still pending.
TEST(Queue, NumbersWrapToTwoSkippingPendingOnes)
{
    ASSERT_EQ(thread_settimer(100, nothing, nullptr), 2);
    ASSERT_EQ(thread_settimer(100, nothing, nullptr), 3);
    ASSERT_EQ(thread_settimer(100, nothing, nullptr), 4);
    thread_deletetimer(3);

    pthread_mutex_lock(&timer_queue_mutex);
    timer_number = INT32_MAX - 1;
    pthread_mutex_unlock(&timer_queue_mutex);

    EXPECT_EQ(thread_settimer(100, nothing, nullptr), INT32_MAX);
    EXPECT_EQ(thread_settimer(100, nothing, nullptr), 3);
    EXPECT_EQ(thread_settimer(100, nothing, nullptr), 5);
    thread_deletetimer(INT32_MAX);
    EXPECT_EQ(pending_timers().size(), 4u);
}

// A setting without a function, or a periodic one with a period below 1,
// by any of the setting calls: -1 and EINVAL, no number taken, nothing
// pending, no alarm armed.
struct RefusedCase {
    const char *name;
    int64_t (*set)();
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, SetsNothing)
{
    errno = 0;
    EXPECT_EQ(GetParam().set(), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(timer_number, 1);
    EXPECT_TRUE(pending_timers().empty());
    EXPECT_EQ(thread_pendingtimers(), 0u);
    EXPECT_EQ(wq::alarm_seconds_left(), 0);
}

INSTANTIATE_TEST_SUITE_P(Setting, Refused, testing::Values(
    RefusedCase{"settimer_no_function", [] { return int64_t{thread_settimer(1, nullptr, nullptr)}; }},
    RefusedCase{"settimer64_no_function", [] { return thread_settimer64(1, nullptr, nullptr); }},
    RefusedCase{"settimerat64_no_function", [] { return thread_settimerat64(time(nullptr) + 5, nullptr, nullptr); }},
    RefusedCase{"setperiodic64_no_function", [] { return thread_setperiodic64(1, 1, nullptr, nullptr); }},
    RefusedCase{"setperiodic64_period_0", [] { return thread_setperiodic64(1, 0, nothing, nullptr); }},
    RefusedCase{"setperiodic64_period_minus_1", [] { return thread_setperiodic64(1, -1, nothing, nullptr); }},
    RefusedCase{"setperiodic64_period_most_negative", [] { return thread_setperiodic64(1, INT32_MIN, nothing, nullptr); }}),
    [](const testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

// Numbers are found by hash, whatever their spacing: every deletion takes
// exactly its own timer, while the table grows to hold them all and shrinks
// again as they go.
struct Spacing {
    const char *name;
    int32_t first;
    int32_t step;
};

void PrintTo(const Spacing &s, std::ostream *os)
{
    *os << s.name;
}

class NumberSpacing : public testing::TestWithParam<Spacing> {};

TEST_P(NumberSpacing, EachDeletionTakesItsOwnTimer)
{
    const Spacing &c = GetParam();
    constexpr int count = 20000;
    std::vector<int32_t> numbers;
    int64_t next = c.first;
    for (int i = 0; i < count; ++i) {
        pthread_mutex_lock(&timer_queue_mutex);
        timer_number = static_cast<int32_t>(next - 1);
        pthread_mutex_unlock(&timer_queue_mutex);
        int32_t n = thread_settimer(1000 + i % 50, nothing, nullptr);
        ASSERT_EQ(n, next > INT32_MAX ? 2 : next) << "setting " << i;
        numbers.push_back(n);
        next = int64_t{n} + c.step;
    }

    std::vector<int32_t> order = numbers;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::vector<int32_t> left = numbers;
    std::sort(left.begin(), left.end());
    for (int i = 0; i < count; ++i) {
        thread_deletetimer(order[i]);
        left.erase(std::lower_bound(left.begin(), left.end(), order[i]));
        if (i % 1000 == 999 || i == count - 1) {
            std::vector<int32_t> pending;
            for (const Pending &p : pending_timers())
                pending.push_back(p.number);
            std::sort(pending.begin(), pending.end());
            ASSERT_EQ(pending, left) << "after " << i + 1 << " deletions";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Queue, NumberSpacing, testing::Values(
    Spacing{"dense", 2, 1},
    Spacing{"every_second", 2, 2},
    Spacing{"every_1024th", 2, 1024},
    Spacing{"across_the_wrap", INT32_MAX - 10000, 1}),
    [](const testing::TestParamInfo<Spacing> &i) { return std::string(i.param.name); });
