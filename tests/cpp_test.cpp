// SPDX-License-Identifier: MIT
// wakeq.hpp: the timer object owns its setting; its callable is called at
// most once and destroyed exactly once, wherever the timer ends.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "support.h"
#include "wakeq.hpp"

using namespace std::chrono_literals;

namespace {

// Counts its calls and the copies of itself alive.
struct Probe {
    // Both counters are static and are never reset, so the exact counts expected below hold only
    // while a single test uses Probe.
    static inline std::atomic<int> alive{0}, calls{0};
    Probe() { ++alive; }
    Probe(const Probe &) { ++alive; }
    // A moved-from Probe is still destroyed, so a move has to count up too or alive would drop
    // below the true number.
    Probe(Probe &&) noexcept { ++alive; }
    ~Probe() { --alive; }
    void operator()() const { ++calls; }
};

// The callable runs on another thread, so this polls each millisecond until v equals want exactly;
// a count that overshoots waits out the time and fails.
bool wait_until(const std::atomic<int> &v, int want, double seconds)
{
    double until = wq::steady_seconds() + seconds;
    while (v != want && wq::steady_seconds() < until)
        std::this_thread::sleep_for(1ms);
    return v == want;
}

} // namespace

TEST(Cpp, RunsOnceAndDestroysItsCallableOnceRunOrCancelled)
{
    {
        wakeq::timer ran(0s, Probe{});
        ASSERT_TRUE(wait_until(Probe::calls, 1, 3));
        // The call raises calls before the callable is destroyed, so the destruction needs a wait
        // of its own.
        ASSERT_TRUE(wait_until(Probe::alive, 0, 1)) << "the callable outlived its run";
        EXPECT_FALSE(ran.pending());
        EXPECT_FALSE(ran.cancel());
    }
    wakeq::timer pending(60s, Probe{});
    EXPECT_TRUE(pending.pending());
    EXPECT_EQ(Probe::alive, 1);
    EXPECT_TRUE(pending.cancel());
    // Checked without a wait: cancel() must have destroyed the callable by the time it returns.
    EXPECT_EQ(Probe::alive, 0) << "a cancelled callable was not destroyed";
    EXPECT_FALSE(pending.pending());
    EXPECT_EQ(pending.handle(), 0);
    {
        wakeq::timer dropped(60s, Probe{});
    }
    EXPECT_EQ(Probe::alive, 0) << "the destructor did not cancel";
    EXPECT_EQ(thread_pendingtimers(), 0u);
    EXPECT_EQ(Probe::calls, 1);
}

// Durations round up to whole seconds: never early.
TEST(Cpp, DurationsRoundUpToWholeSeconds)
{
    time_t now = wq::start_of_second();
    wakeq::timer t(1500ms, [] {});
    ASSERT_EQ(time(nullptr), now) << "the second turned";
    ASSERT_TRUE(t.due());
    // 1.5 s rounds up to 2 s, counted from the second the timer was set in.
    EXPECT_EQ(*t.due(), std::chrono::system_clock::time_point(std::chrono::seconds(now + 2)));
    EXPECT_TRUE(t.reset(1ns));
    EXPECT_EQ(*t.due(), std::chrono::system_clock::time_point(std::chrono::seconds(now + 1)));
    // 876,000 hours are 3,153,600,000 s, more than INT32_MAX (2,147,483,647), so the delay is cut
    // to that limit.
    EXPECT_TRUE(t.reset(std::chrono::hours(24 * 365 * 100)));
    EXPECT_EQ(thread_timerdue64(t.handle()), int64_t{now} + INT32_MAX) << "not held to 32 bits";
}

// A move hands the setting on, and the callable stays where it was made.
TEST(Cpp, MoveHandsTheSettingOnAndTheCallableStays)
{
    static std::atomic<const void *> made{nullptr}, ran{nullptr};
    struct Here {
        // Each construction overwrites made, so it ends up holding the address of the last object
        // built, the one the timer keeps.
        Here() { made = this; }
        Here(const Here &) = delete;
        Here(Here &&) noexcept { made = this; }
        void operator()() const { ran = this; }
    };
    wakeq::timer a(60s, Here{});
    int64_t handle = a.handle();
    wakeq::timer b(std::move(a));
    EXPECT_EQ(a.handle(), 0);
    EXPECT_FALSE(a.pending());
    EXPECT_EQ(b.handle(), handle);
    wakeq::timer c;
    c = std::move(b);
    // Brings the 60 s timer forward to ring at once, through its third owner.
    EXPECT_TRUE(c.reset(0s));
    double until = wq::steady_seconds() + 3;
    while (!ran && wq::steady_seconds() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), made.load()) << "the callable moved with the timer";
}

TEST(Cpp, SleepForRoundsUp)
{
    // Starting early in a second matters: an unrounded 1 ms sleep would then end within the same
    // second and fail the check.
    time_t now = wq::start_of_second();
    wakeq::sleep_for(1ms);
    EXPECT_GE(time(nullptr), now + 1) << "a sleep of 1 ms slept no whole second";
}

TEST(CppDeathTest, ACallableThatThrowsEndsTheProcess)
{
    // The sleep keeps the child process alive long enough for the callable to throw.
    EXPECT_DEATH(
        {
            wakeq::timer t(0s, [] { throw 1; });
            thread_sleep(3);
        },
        "terminate called");
}
