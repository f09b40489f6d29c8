// SPDX-License-Identifier: MIT
// The ring's arithmetic on its own: how far the start of a second is from an
// instant at its edges, and the rounding that keeps a ring from coming early.
#include <gtest/gtest.h>

// The header's other functions and state go unused here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "ring.h"
#pragma GCC diagnostic pop

TEST(RingArithmetic, DistanceToTheStartOfASecond)
{
    const int64_t s = 1800000000;
    struct Case {
        int64_t due, now_ns, expected;
    } cases[] = {
        {s, (s - 1) * ns_per_s, ns_per_s},              // a whole second before
        {s, s * ns_per_s - 1, 1},                       // the last nanosecond before it
        {s, s * ns_per_s, poll_ns},                     // its first instant: begun
        {s, s * ns_per_s + 1, poll_ns},                 // just after
        {s, (s + 5) * ns_per_s, poll_ns},               // long past
        {s + 9, s * ns_per_s + 1, 9 * ns_per_s - 1},
        {s + 3600, s * ns_per_s + 999999999, max_ahead_ns},  // never armed further ahead
        {-5, 0, poll_ns},                               // before the epoch
        {int64_t{1} << 31, ((int64_t{1} << 31) - 1) * ns_per_s, ns_per_s},  // across 2^31
    };
    for (const Case &c : cases)
        EXPECT_EQ(ns_until_second(c.due, c.now_ns), c.expected) << "due " << c.due << " now " << c.now_ns;
}

TEST(RingArithmetic, RoundsUpToTheMicrosecond)
{
    struct Case {
        int64_t ns;
        time_t sec;
        suseconds_t usec;
    } cases[] = {
        {1, 0, 1}, {999, 0, 1}, {1000, 0, 1}, {1001, 0, 2},
        {999999999, 1, 0}, {ns_per_s, 1, 0}, {ns_per_s + 1, 1, 1}, {3600 * ns_per_s + 1500, 3600, 2},
    };
    for (const Case &c : cases) {
        timeval tv = timeval_of(c.ns);
        EXPECT_EQ(tv.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(tv.tv_usec, c.usec) << c.ns;
        EXPECT_GE(ns_of(tv), c.ns) << "a ring would come early";
    }
}
