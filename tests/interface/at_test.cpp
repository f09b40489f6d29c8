// SPDX-License-Identifier: MIT
// thread_settimerat64(): a one-shot timer for a second of time(NULL), due
// there and never before it; a second already come is due at once.
#include <cerrno>
#include <climits>
#include <gtest/gtest.h>

#include "support.h"

using wq::Log;

namespace {

void nothing(void *) {}

struct AtCase {
    const char *name;
    int64_t from_now;  // the second asked for, from time(NULL)'s
    bool far;          // so far off that no one waits: INT64_MAX / 2
};

void PrintTo(const AtCase &c, std::ostream *os)
{
    *os << c.name;
}

class SetAt : public testing::TestWithParam<AtCase> {};

} // namespace

// In a second to come it is due there and runs in it; in the present or
// a past one it runs within milliseconds; far off it is pending, due
// there, and cancels.
TEST_P(SetAt, IsDueInItsSecondOrAtOnce)
{
    const AtCase &c = GetParam();
    Log log;
    time_t now = wq::start_of_second();
    if (c.far) {
        int64_t h = thread_settimerat64(INT64_MAX / 2, nothing, nullptr);
        ASSERT_GT(h, 0);
        EXPECT_EQ(thread_timerdue64(h), INT64_MAX / 2);
        EXPECT_EQ(wq::pending_timers()[0].expire_time, INT32_MAX) << "the host's copy is not saturated";
        EXPECT_EQ(thread_canceltimer64(h), 1);
        return;
    }
    int64_t second = c.from_now == INT64_MIN ? INT64_MIN : int64_t{now} + c.from_now;
    double set_at = wq::wall_seconds();
    int64_t h = log.set_at(1, second);
    ASSERT_GT(h, 0);
    if (c.from_now > 0) {  // one due at once may have run already
        EXPECT_EQ(thread_timerdue64(h), second);
    }
    ASSERT_TRUE(log.wait_for(1, static_cast<double>(std::max<int64_t>(c.from_now, 0)) + 2)) << "never ran";
    Log::Entry e = log.entries()[0];
    EXPECT_GE(e.time_shown, std::min<int64_t>(second, now)) << "ran early";
    if (c.from_now > 0)
        EXPECT_LT(e.wall, wq::latest_ring(static_cast<time_t>(second), set_at)) << "ran after its second";
    else
        EXPECT_LT(e.wall - set_at, 0.010 + wq::scheduling_slack) << "not at once";
}

INSTANTIATE_TEST_SUITE_P(At, SetAt, testing::Values(
    AtCase{"next_second", 1, false},
    AtCase{"two_seconds_on", 2, false},
    AtCase{"the_present_second", 0, false},
    AtCase{"a_second_past", -1, false},
    AtCase{"long_past", -100000, false},
    AtCase{"the_first_second", INT64_MIN, false},
    AtCase{"far_off", 0, true}),
    [](const testing::TestParamInfo<AtCase> &i) { return std::string(i.param.name); });

// Set just before a second turns, for the next: due there, not in the
// one it was set in, and not a second later.
TEST(At, SetAtTheEdgeOfASecondRunsInTheSecondAskedFor)
{
    Log log;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "never set within the last 10 ms of a second";
        time_t now = wq::start_of_second();
        while (wq::wall_seconds() < static_cast<double>(now) + 0.99) {}
        time_t shown = time(nullptr);
        int64_t h = log.set_at(attempt, int64_t{shown} + 1);
        if (shown != now || time(nullptr) != now) {  // the second turned: not this case
            thread_canceltimer64(h);
            continue;
        }
        ASSERT_TRUE(log.wait_for(1, 3)) << "never ran";
        Log::Entry e = log.entries()[0];
        EXPECT_EQ(e.id, attempt);
        EXPECT_EQ(e.time_shown, now + 1) << "not in the second asked for";
        EXPECT_LT(e.wall, static_cast<double>(now + 2) + wq::scheduling_slack);
        return;
    }
}
