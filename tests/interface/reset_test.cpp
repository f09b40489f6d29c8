// SPDX-License-Identifier: MIT
// Moving a pending timer in place: it keeps its number and handle, goes
// behind every timer due no later, rings in its new second, and nothing
// that is not pending is touched.
#include <climits>
#include <gtest/gtest.h>
#include <vector>

#include "support.h"

using wq::Log;
using wq::Pending;

namespace {

void nothing(void *) {}

int32_t number_of(int64_t handle)
{
    return static_cast<int32_t>(handle & 0xffffffff);
}

} // namespace

TEST(Reset, MovesAPendingTimerKeepingItsNumberAndHandle)
{
    int64_t handle = thread_settimer64(60, nothing, nullptr);
    time_t now = time(nullptr);
    ASSERT_EQ(thread_resettimer64(handle, 120), 1);
    int64_t due = thread_timerdue64(handle);
    EXPECT_GE(due, now + 120);
    EXPECT_LE(due, time(nullptr) + 120);
    ASSERT_EQ(thread_resettimer(number_of(handle), 30), 1);
    EXPECT_LE(thread_timerdue64(handle), time(nullptr) + 30) << "the number did not reach the same timer";
    EXPECT_EQ(thread_pendingtimers(), 1u);
    EXPECT_EQ(wq::last_timer_number(), number_of(handle)) << "a reset handed out a number";
    std::vector<Pending> list = wq::pending_timers();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].expire_time, thread_timerdue64(handle)) << "the host's copy of the due second is stale";
}

// Nothing that is not pending moves, and nothing is set in its place.
TEST(Reset, WhatIsNotPendingIsLeftAlone)
{
    Log log;
    int32_t ran = log.set(1, 0);
    ASSERT_TRUE(log.wait_for(1, 3));
    int64_t cancelled = thread_settimer64(60, nothing, nullptr);
    ASSERT_EQ(thread_canceltimer64(cancelled), 1);
    int64_t pending = thread_settimer64(50, nothing, nullptr);
    int64_t pending_due = thread_timerdue64(pending);

    struct Case {
        const char *what;
        int64_t handle;
    } cases[] = {
        {"ran", ran},
        {"cancelled", cancelled},
        {"never handed out: 0", 0},
        {"never handed out: 1", 1},
        {"never handed out: INT32_MAX", INT32_MAX},
        {"the pending number under another wrap count", static_cast<int64_t>(uint64_t{7} << 32 | static_cast<uint32_t>(pending))},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(thread_resettimer64(c.handle, 1), 0) << c.what;
        if (c.handle >> 32 == 0) {
            EXPECT_EQ(thread_resettimer(number_of(c.handle), 1), 0) << c.what;
        }
    }
    EXPECT_EQ(thread_pendingtimers(), 1u);
    EXPECT_EQ(thread_timerdue64(pending), pending_due) << "a stale key moved the pending timer";
}

// A moved timer goes behind every timer due no later, as a new setting
// would; the last of its second stays where it is.  The same for seconds
// 8,192 after a timer set first, which the queue indexes another way.
struct BehindCase {
    const char *name;
    int32_t apart;  // seconds from a timer set first to the timers moved; 0: none set
};

void PrintTo(const BehindCase &c, std::ostream *os)
{
    *os << c.name;
}

class GoesBehind : public testing::TestWithParam<BehindCase> {};

TEST_P(GoesBehind, EveryTimerDueNoLater)
{
    const int32_t apart = GetParam().apart;
    time_t now = wq::start_of_second();
    std::vector<int32_t> before;
    if (apart)
        before.push_back(thread_settimer(30, nothing, nullptr));
    int32_t a = thread_settimer(30 + apart, nothing, nullptr);
    int32_t b = thread_settimer(30 + apart, nothing, nullptr);
    int32_t c = thread_settimer(30 + apart, nothing, nullptr);
    int32_t later = thread_settimer(40 + apart, nothing, nullptr);
    ASSERT_EQ(time(nullptr), now) << "the second turned while the timers were set";
    auto numbers = [] {
        std::vector<int32_t> out;
        for (const Pending &p : wq::pending_timers())
            out.push_back(p.number);
        return out;
    };
    auto after_before = [&](std::vector<int32_t> rest) {
        std::vector<int32_t> all = before;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    ASSERT_EQ(thread_resettimer(a, 30 + apart), 1);
    EXPECT_EQ(numbers(), after_before({b, c, a, later}));
    ASSERT_EQ(thread_resettimer(a, 30 + apart), 1);
    EXPECT_EQ(numbers(), after_before({b, c, a, later})) << "the last of its second moved";
    ASSERT_EQ(thread_resettimer(later, 10 + apart), 1);
    EXPECT_EQ(numbers(), after_before({later, b, c, a}));
    ASSERT_EQ(thread_resettimer(b, 50 + apart), 1);
    EXPECT_EQ(numbers(), after_before({later, c, a, b}));
}

INSTANTIATE_TEST_SUITE_P(Reset, GoesBehind, testing::Values(
    BehindCase{"seconds_of_their_own", 0},
    BehindCase{"seconds_whose_slots_others_hold", 8192}),
    [](const testing::TestParamInfo<BehindCase> &i) { return std::string(i.param.name); });

// Moved sooner, a timer gets its ring: within its new second, or within
// milliseconds when it is due at once; never early.
TEST(Reset, MovedSoonerRingsInItsNewSecond)
{
    Log log;
    wq::start_of_second();
    int32_t soon = log.set(1, 60);
    int32_t at_once = log.set(2, 60);
    time_t due = time(nullptr) + 1;
    double moved_at = wq::wall_seconds();
    ASSERT_EQ(thread_resettimer(soon, 1), 1);
    ASSERT_EQ(thread_resettimer(at_once, 0), 1);
    ASSERT_TRUE(log.wait_for(2, 3));
    std::vector<Log::Entry> e = log.entries();
    EXPECT_EQ(e[0].id, 2);
    EXPECT_LT(e[0].wall, moved_at + 0.010 + wq::scheduling_slack);
    EXPECT_EQ(e[1].id, 1);
    EXPECT_GE(e[1].time_shown, due) << "ran early";
    EXPECT_LT(e[1].wall, wq::latest_ring(due, moved_at)) << "ran after its new second";
}
