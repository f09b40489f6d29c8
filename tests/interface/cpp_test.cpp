// SPDX-License-Identifier: MIT
// wakeq.hpp: the timer object owns its setting; its callable is called at
// most once and destroyed exactly once, wherever the timer ends.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>
#include <mutex>
#include <optional>
#include <vector>

#include "support.h"
#include "wakeq.hpp"

using namespace std::chrono_literals;

namespace {

// Counts its calls and the copies of itself alive.
struct Probe {
    static inline std::atomic<int> alive{0}, calls{0};
    Probe() { ++alive; }
    Probe(const Probe &) { ++alive; }
    Probe(Probe &&) noexcept { ++alive; }
    ~Probe() { --alive; }
    void operator()() const { ++calls; }
};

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
        ASSERT_TRUE(wait_until(Probe::alive, 0, 1)) << "the callable outlived its run";
        EXPECT_FALSE(ran.pending());
        EXPECT_FALSE(ran.cancel());
    }
    wakeq::timer pending(60s, Probe{});
    EXPECT_TRUE(pending.pending());
    EXPECT_EQ(Probe::alive, 1);
    EXPECT_TRUE(pending.cancel());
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

// Durations count in whole seconds, held to 32 bits.
TEST(Cpp, DurationsCountInWholeSecondsHeldTo32Bits)
{
    time_t now = wq::start_of_second();
    wakeq::timer t(1500ms, [] {});
    ASSERT_EQ(time(nullptr), now) << "the second turned";
    ASSERT_TRUE(t.due());
    EXPECT_EQ(*t.due(), std::chrono::system_clock::time_point(std::chrono::seconds(now + 2)));
    EXPECT_TRUE(t.reset(1ns));
    EXPECT_EQ(*t.due(), std::chrono::system_clock::time_point(std::chrono::seconds(now + 1)));
    EXPECT_TRUE(t.reset(std::chrono::hours(24 * 365 * 100)));
    EXPECT_EQ(thread_timerdue64(t.handle()), int64_t{now} + INT32_MAX) << "not held to 32 bits";
    EXPECT_TRUE(t.reset(std::chrono::seconds(INT32_MAX) - 1ms));
    EXPECT_EQ(thread_timerdue64(t.handle()), int64_t{now} + INT32_MAX) << "rounded up past 32 bits";
}

// Time points beyond what the C interface takes are held to it: the
// farthest is pending and never due in this process, the earliest due at
// once.  A time point of doubles reaches past 64 bits of seconds.
TEST(Cpp, TimePointsAtTheEndsOfTheClock)
{
    using std::chrono::system_clock;
    using far_point = std::chrono::time_point<system_clock, std::chrono::duration<double>>;
    std::atomic<int> ran{0};
    wakeq::timer far(far_point(std::chrono::duration<double>(1e300)), [&] { ++ran; });
    ASSERT_TRUE(far.due());
    EXPECT_EQ(thread_timerdue64(far.handle()), INT64_MAX / 2);
    wakeq::timer latest(system_clock::time_point::max(), [&] { ++ran; });
    EXPECT_EQ(thread_timerdue64(latest.handle()), INT64_MAX / 1000000000 + 1);
    wakeq::timer first(far_point(std::chrono::duration<double>(-1e300)), [&] { ++ran; });
    ASSERT_TRUE(wait_until(ran, 1, 3)) << "the earliest time point did not run at once";
    EXPECT_TRUE(far.cancel());
    EXPECT_TRUE(latest.cancel());
    wakeq::sleep_until(system_clock::time_point::min());  // returns at once
}

// Time points of coarse durations at the ends of their range, before 1970
// and past 2038: compared in their own units, so none is taken for its
// opposite.  Each past one returns at once and is due at once; each far
// one is pending, not due in this process.
TEST(Cpp, CoarseTimePointsFarOffEitherWay)
{
    using namespace std::chrono;
    using sys_s = time_point<system_clock, seconds>;
    using sys_min = time_point<system_clock, minutes>;
    using sys_h = time_point<system_clock, hours>;
    const sys_s past_s[] = {sys_s(seconds::min()), sys_s(seconds(-1)), time_point_cast<seconds>(sys_h(hours(-3'000'000)))};
    double start = wq::steady_seconds();
    for (sys_s at : past_s)
        wakeq::sleep_until(at);
    wakeq::sleep_until(sys_min(minutes::min()));
    wakeq::sleep_until(sys_h(hours(-3'000'000)));
    wakeq::sleep_until(steady_clock::time_point::min());
    wakeq::sleep_until(time_point<steady_clock, hours>(hours::min()));
    EXPECT_LT(wq::steady_seconds() - start, 0.5) << "a sleep until a past time point waited";

    std::atomic<int> ran{0};
    std::vector<wakeq::timer> far;
    far.emplace_back(sys_s(seconds::max()), [&] { ++ran; });
    far.emplace_back(sys_min(minutes::max()), [&] { ++ran; });
    far.emplace_back(sys_h(hours(3'000'000)), [&] { ++ran; });
    far.emplace_back(time_point<steady_clock, hours>(hours::max()), [&] { ++ran; });
    for (wakeq::timer &t : far)
        EXPECT_GT(thread_timerdue64(t.handle()), int64_t{INT32_MAX}) << "a far time point is due soon";
    std::vector<wakeq::timer> past;
    past.emplace_back(sys_min(minutes::min()), [&] { ++ran; });
    past.emplace_back(sys_h(hours(-3'000'000)), [&] { ++ran; });
    past.emplace_back(time_point<steady_clock, minutes>(minutes::min()), [&] { ++ran; });
    ASSERT_TRUE(wait_until(ran, 3, 3)) << "a past time point did not run at once";

    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        wakeq::sleep_until(sys_h(hours(3'000'000)));
        woke = true;
    });
    sleeper.detach();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(woke) << "a sleep until 2312 returned";
    EXPECT_EQ(ran, 3);
}

// A steady_clock time point means the time until it, for a timer and a
// sleep alike: never sooner by that clock.
TEST(Cpp, SteadyTimePointsMeanTheTimeUntilThem)
{
    using namespace std::chrono;
    std::atomic<int> ran{0};
    std::atomic<double> ran_at{0};
    steady_clock::time_point at = steady_clock::now() + 1200ms;
    wakeq::timer t(at, [&] {
        ran_at = wq::steady_seconds();
        ++ran;
    });
    wakeq::sleep_until(at);
    EXPECT_GE(steady_clock::now(), at);
    ASSERT_TRUE(wait_until(ran, 1, 3));
    EXPECT_GE(ran_at.load(), duration<double>(at.time_since_epoch()).count());
}

// What has no timer to work on says so and changes nothing: an empty
// timer, one that ran, a sleep of nothing; a duration beyond 32 bits the
// other way is due at once.
TEST(Cpp, EmptyRunAndNonPositiveDurationsDoNothingOrRunAtOnce)
{
    wakeq::timer empty;
    EXPECT_FALSE(empty.reset(1s));
    EXPECT_FALSE(empty.pending());
    EXPECT_FALSE(empty.due());
    EXPECT_FALSE(empty.cancel());

    wakeq::timer long_ago(-std::chrono::hours(24 * 365 * 100), Probe{});
    ASSERT_TRUE(wait_until(Probe::calls, 1, 3)) << "not due at once";
    ASSERT_TRUE(wait_until(Probe::alive, 0, 1));
    EXPECT_FALSE(long_ago.reset(1s)) << "a timer that ran was moved";
    EXPECT_EQ(thread_pendingtimers(), 0u);

    double start = wq::steady_seconds();
    wakeq::sleep_for(0s);
    wakeq::sleep_for(-1h);
    EXPECT_LT(wq::steady_seconds() - start, 0.1) << "a sleep of nothing slept";
    EXPECT_EQ(timer_number, 2) << "a sleep of nothing set a timer";
}

// A move hands the setting on, and the callable stays where it was made.
TEST(Cpp, MoveHandsTheSettingOnAndTheCallableStays)
{
    static std::atomic<const void *> made{nullptr}, ran{nullptr};
    struct Here {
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
    EXPECT_TRUE(c.reset(0s));
    double until = wq::steady_seconds() + 3;
    while (!ran && wq::steady_seconds() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(ran.load(), made.load()) << "the callable moved with the timer";
}

// Every duration is never early, wherever in the second it is given: the
// fault this catches is a due second counted from time(NULL) alone, which
// begins up to a second before "now + d" (1500 ms given 0.9 s into a second
// ran 1.1 s later).  For each kind of call, one is made at each of these
// instants of one second, 0.995 just before it turns and 0 where time(NULL)
// may still show the second before; a timer's run is timed on the wall
// clock, a sleep on the steady clock.  Not late: within d + 1 s plus the
// scheduling slack.
struct NeverEarlyCase {
    const char *name;
    std::chrono::nanoseconds d;
};

void PrintTo(const NeverEarlyCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr double instants[] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.995};
constexpr size_t instant_count = sizeof instants / sizeof instants[0];

// Spins until the wall clock is `f` into second `second`, then returns the
// instant on the clock the case times with.
double at_instant(time_t second, double f, bool steady)
{
    while (wq::wall_seconds() < static_cast<double>(second) + f) {}
    return steady ? wq::steady_seconds() : wq::wall_seconds();
}

struct Taken {
    double made = 0;
    std::atomic<double> ran{0};
};

class NeverEarly : public testing::TestWithParam<NeverEarlyCase> {};

void expect_in_bounds(const NeverEarlyCase &c, Taken (&taken)[instant_count])
{
    double d = std::chrono::duration<double>(c.d).count();
    for (size_t i = 0; i < instant_count; ++i) {
        double took = taken[i].ran - taken[i].made;
        EXPECT_GE(took, d) << "early, given " << instants[i] << " s into the second";
        EXPECT_LT(took, d + 1 + wq::scheduling_slack) << "late, given " << instants[i] << " s into the second";
    }
}

TEST_P(NeverEarly, TimerAndResetRunNoSoonerThanTheirDuration)
{
    const NeverEarlyCase &c = GetParam();
    Taken set[instant_count], reset[instant_count];
    std::vector<wakeq::timer> timers;
    time_t second = wq::start_of_second() + 1;
    for (size_t i = 0; i < instant_count; ++i) {
        timers.emplace_back(std::chrono::hours(1), [&r = reset[i]] { r.ran = wq::wall_seconds(); });
        set[i].made = at_instant(second, instants[i], false);
        timers.emplace_back(c.d, [&r = set[i]] { r.ran = wq::wall_seconds(); });
        reset[i].made = wq::wall_seconds();
        ASSERT_TRUE(timers[timers.size() - 2].reset(c.d));
    }
    double until = wq::steady_seconds() + std::chrono::duration<double>(c.d).count() + 3;
    while (thread_pendingtimers() != 0 && wq::steady_seconds() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(thread_pendingtimers(), 0u) << "some never ran";
    timers.clear();  // waits for a callback still running
    expect_in_bounds(c, set);
    expect_in_bounds(c, reset);
}

TEST_P(NeverEarly, SleepForReturnsNoSoonerThanItsDuration)
{
    const NeverEarlyCase &c = GetParam();
    Taken slept[instant_count];
    std::vector<std::thread> sleepers;
    time_t second = wq::start_of_second() + 1;
    for (size_t i = 0; i < instant_count; ++i)
        sleepers.emplace_back([&, i] {
            slept[i].made = at_instant(second, instants[i], true);
            wakeq::sleep_for(c.d);
            slept[i].ran = wq::steady_seconds();
        });
    for (std::thread &t : sleepers)
        t.join();
    expect_in_bounds(c, slept);
}

// A timer at a time point of the wall clock, and sleep_until() to one,
// set at each instant of a second for `d` ahead: never before that time
// point by std::chrono::system_clock, and within a second and the slack
// after it.
TEST_P(NeverEarly, AtATimePointNoSoonerThanIt)
{
    const NeverEarlyCase &c = GetParam();
    using std::chrono::system_clock;
    auto wall_of = [](system_clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
    Taken timed[instant_count], slept[instant_count];
    std::vector<wakeq::timer> timers;
    std::vector<std::thread> sleepers;
    time_t second = wq::start_of_second() + 1;
    for (size_t i = 0; i < instant_count; ++i) {
        at_instant(second, instants[i], false);
        system_clock::time_point at = system_clock::now() + c.d;
        timed[i].made = slept[i].made = wall_of(at) - std::chrono::duration<double>(c.d).count();
        timers.emplace_back(at, [&r = timed[i]] { r.ran = wq::wall_seconds(); });
        sleepers.emplace_back([&r = slept[i], at] {
            wakeq::sleep_until(at);
            r.ran = wq::wall_seconds();
        });
    }
    for (std::thread &t : sleepers)
        t.join();
    double until = wq::steady_seconds() + 3;
    while (thread_pendingtimers() != 0 && wq::steady_seconds() < until)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(thread_pendingtimers(), 0u) << "some never ran";
    timers.clear();
    expect_in_bounds(c, timed);
    expect_in_bounds(c, slept);
}

INSTANTIATE_TEST_SUITE_P(Cpp, NeverEarly, testing::Values(
    NeverEarlyCase{"one_nanosecond", 1ns},
    NeverEarlyCase{"a_second_and_a_half", 1500ms},
    NeverEarlyCase{"two_seconds", 2s}),
    [](const testing::TestParamInfo<NeverEarlyCase> &i) { return std::string(i.param.name); });

TEST(CppDeathTest, ACallableThatThrowsEndsTheProcess)
{
    EXPECT_DEATH(
        {
            wakeq::timer t(0s, [] { throw 1; });
            thread_sleep(3);
        },
        "terminate called");
}

// wakeq::every: runs every period from one period ahead, never early; the
// destructor stops it, and the callable is destroyed once, after it is
// stopped, also when a run stops it through its own timer.
TEST(Cpp, EveryRunsOnItsGridAndIsDestroyedOnceStopped)
{
    static std::atomic<int> runs{0};
    struct Counted : Probe {
        void operator()() const { ++runs; }
    };
    double made = wq::wall_seconds();
    static std::atomic<double> first_run{0};
    {
        wakeq::timer t = wakeq::every(1s, [p = Counted{}] {
            double expected = 0;
            first_run.compare_exchange_strong(expected, wq::wall_seconds());
            p();
        });
        EXPECT_TRUE(t.pending());
        ASSERT_TRUE(wait_until(runs, 3, 5));
        EXPECT_EQ(Probe::alive, 1);
    }
    EXPECT_EQ(Probe::alive, 0) << "the destructor left the callable";
    int seen = runs;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runs, seen) << "it ran after the destructor";
    EXPECT_GE(first_run - made, 1.0) << "the first run came sooner than a period";

    static std::optional<wakeq::timer> self;
    static std::mutex self_mutex;  // the run reads what this thread stored
    runs = 0;
    {
        std::lock_guard<std::mutex> lock(self_mutex);
        self = wakeq::every(1s, [p = Counted{}] {
            p();
            std::lock_guard<std::mutex> lock(self_mutex);
            if (runs == 2)
                self->cancel();
        });
    }
    ASSERT_TRUE(wait_until(runs, 2, 4));
    ASSERT_TRUE(wait_until(Probe::alive, 0, 1)) << "stopped from its own run, the callable stayed";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(runs, 2) << "it ran after cancelling itself";
    std::lock_guard<std::mutex> lock(self_mutex);
    EXPECT_FALSE(self->pending());

    {
        wakeq::timer deleted = wakeq::every(1s, Counted{});
        thread_deletetimer(static_cast<int32_t>(deleted.handle() & 0xffffffff));
        EXPECT_EQ(Probe::alive, 1);
    }
    EXPECT_EQ(Probe::alive, 0) << "a timer stopped by its number kept its callable";
}
