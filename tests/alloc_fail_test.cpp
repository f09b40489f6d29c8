// SPDX-License-Identifier: MIT
// Running out of memory.  This binary replaces malloc with one that fails
// on demand in the calling thread, so it runs apart from the other tests.
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support.h"

extern "C" void *__libc_malloc(size_t size);

namespace {

thread_local bool fail_malloc;

// Fails allocations in this thread for as long as it lives.
struct NoMemory {
    NoMemory() { fail_malloc = true; }
    ~NoMemory() { fail_malloc = false; }
};

void nothing(void *) {}

} // namespace

extern "C" void *malloc(size_t size)
{
    if (fail_malloc) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

TEST(NoMemory, SetTimerFailsAndChangesNothing)
{
    thread_settimer(100, nothing, nullptr);
    const std::vector<wq::Pending> before = wq::pending_timers();
    double alarm_before = wq::alarm_seconds_left();
    int32_t number;
    {
        NoMemory no_memory;
        errno = 0;
        number = thread_settimer(1, nothing, nullptr);
        EXPECT_EQ(errno, ENOMEM);
    }
    EXPECT_EQ(number, -1);
    EXPECT_EQ(timer_number, 2);
    EXPECT_EQ(wq::pending_timers(), before);
    EXPECT_LE(wq::alarm_seconds_left(), alarm_before);
    EXPECT_EQ(thread_settimer(100, nothing, nullptr), 3);
}

// Without a timer the sleep is measured by the thread itself, in full.
TEST(NoMemory, SleepStillLastsItsFullTime)
{
    double start = wq::steady_seconds();
    {
        NoMemory no_memory;
        thread_sleep(2);
    }
    double took = wq::steady_seconds() - start;
    EXPECT_GE(took, 2.0);
    EXPECT_LE(took, 3.0);
    EXPECT_EQ(timer_number, 1);
}
