// SPDX-License-Identifier: MIT
// Running out of memory.  This binary replaces malloc with one that fails
// on demand in the calling thread, so it runs apart from the other tests.
#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

#include "support.h"
#include "wakeq.hpp"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t n, size_t size);

namespace {

thread_local bool fail_malloc;
thread_local int let_through;  // allocations that still succeed first
thread_local bool fail_once;   // and after the one that fails, the rest
thread_local bool fail_calloc;  // what the table of numbers grows with
thread_local int failed_callocs;

// Fails allocations in this thread for as long as it lives.
struct NoMemory {
    NoMemory() { fail_malloc = true; }
    ~NoMemory() { fail_malloc = false; }
};

// Fails one allocation of this thread, after `first` that succeed.
void fail_one_after(int first)
{
    let_through = first;
    fail_once = true;
    fail_malloc = true;
}

void nothing(void *) {}

} // namespace

extern "C" void *malloc(size_t size)
{
    if (fail_malloc && let_through-- <= 0) {
        fail_malloc = !fail_once;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t n, size_t size)
{
    if (fail_calloc) {
        ++failed_callocs;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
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

// A table of numbers that cannot grow keeps what it has: settings and
// deletions still work, only with longer chains, and the table backs off
// instead of asking for memory again at every change.
TEST(NoMemory, NumbersTableThatCannotGrowStillTakesEveryTimer)
{
    fail_calloc = true;
    std::vector<int32_t> numbers;
    for (int i = 0; i < 20000; ++i)
        numbers.push_back(thread_settimer(100 + i % 7, nothing, nullptr));
    for (size_t i = 0; i < numbers.size(); i += 2)
        thread_deletetimer(numbers[i]);
    fail_calloc = false;
    EXPECT_GT(failed_callocs, 0);
    EXPECT_LT(failed_callocs, 30) << "asked for memory again at almost every change";

    std::vector<int32_t> left;
    for (const wq::Pending &p : wq::pending_timers())
        left.push_back(p.number);
    std::sort(left.begin(), left.end());
    std::vector<int32_t> expected;
    for (size_t i = 1; i < numbers.size(); i += 2)
        expected.push_back(numbers[i]);
    EXPECT_EQ(left, expected);
}

// A C++ timer whose setting fails, one-shot or periodic, throws the
// setting's error and destroys the callable it had stored, which never
// runs.
TEST(NoMemory, CppTimerThrowsTheSettingsErrorAndDestroysItsCallable)
{
    static int alive = 0;
    struct Counted {
        Counted() { ++alive; }
        Counted(const Counted &) { ++alive; }
        ~Counted() { --alive; }
        void operator()() const { ADD_FAILURE() << "ran"; }
    };
    int error = 0;
    fail_one_after(1);  // the callable's own storage, then the record
    try {
        wakeq::timer t(std::chrono::seconds(0), Counted{});
    } catch (const std::system_error &e) {
        error = e.code().value();
    }
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(alive, 0) << "the callable was not destroyed";
    EXPECT_EQ(thread_pendingtimers(), 0u);

    error = 0;
    fail_one_after(1);
    try {
        wakeq::timer t = wakeq::every(std::chrono::seconds(1), Counted{});
    } catch (const std::system_error &e) {
        error = e.code().value();
    }
    EXPECT_EQ(error, ENOMEM) << "every()";
    EXPECT_EQ(alive, 0) << "every()'s callable was not destroyed";
    EXPECT_EQ(thread_pendingtimers(), 0u);
    error = 0;
    fail_one_after(1);
    try {
        wakeq::timer t(std::chrono::system_clock::now() + std::chrono::seconds(1), Counted{});
    } catch (const std::system_error &e) {
        error = e.code().value();
    }
    EXPECT_EQ(error, ENOMEM) << "at a time point";
    EXPECT_EQ(alive, 0) << "the callable at a time point was not destroyed";
    EXPECT_EQ(thread_pendingtimers(), 0u);
}

// Without a timer sleep_until() waits on the clock itself, never early.
TEST(NoMemory, SleepUntilStillWaitsForItsTime)
{
    auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(300);
    {
        NoMemory no_memory;
        wakeq::sleep_until(until);
    }
    EXPECT_GE(std::chrono::system_clock::now(), until);
    EXPECT_EQ(thread_pendingtimers(), 0u);
}
