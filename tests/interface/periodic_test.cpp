// SPDX-License-Identifier: MIT
// Periodic timers: one handle for every run, a grid that never drifts and
// never bursts, and a cancel that waits for a running callback and lets no
// run start after it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;

// The runs of one periodic timer, as its callback saw them.
struct Runs {
    struct Run {
        time_t shown;      // time(NULL) as it began: the contract's clock
        time_t shown_end;  // and as it returned
        double wall;
    };
    std::mutex mutex;
    std::vector<Run> runs;
    std::chrono::milliseconds takes{0};  // how long each run takes
    std::atomic<int64_t> handle{0};     // stored after the setting, which may run at once
    int cancel_in_run = -1;  // in this run, the callback cancels its timer
    int reset_in_run = -1;   // in this run, the callback resets it by reset_delay
    int32_t reset_delay = 0;
    std::atomic<int> cancel_said{-1}, reset_said{-1};
    // In the run that resets: the due second and the count of pending
    // timers before the reset, and the due second after it.
    std::atomic<int64_t> due_before{0}, due_after{0};
    std::atomic<size_t> pending_in_run{0};

    static void run(void *self)
    {
        auto *r = static_cast<Runs *>(self);
        time_t shown = time(nullptr);
        double wall = wq::wall_seconds();
        size_t k;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            k = r->runs.size();
        }
        if (static_cast<int>(k) == r->cancel_in_run)
            r->cancel_said = thread_canceltimer64(wq::once_set(r->handle));
        if (static_cast<int>(k) == r->reset_in_run) {
            r->due_before = thread_timerdue64(wq::once_set(r->handle));
            r->pending_in_run = thread_pendingtimers();
            r->reset_said = thread_resettimer64(r->handle, r->reset_delay);
            r->due_after = thread_timerdue64(r->handle);
        }
        std::this_thread::sleep_for(r->takes);
        std::lock_guard<std::mutex> lock(r->mutex);
        r->runs.push_back({shown, time(nullptr), wall});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs.size();
    }
    bool wait_for(size_t n, double seconds)
    {
        double until = wq::steady_seconds() + seconds;
        while (count() < n && wq::steady_seconds() < until)
            std::this_thread::sleep_for(1ms);
        return count() >= n;
    }
    std::vector<Run> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return runs;
    }
};

void nothing(void *) {}

} // namespace

// Run k is due in first + k * period, each within its due second, and the
// handle names them all.
class PeriodicGrid : public testing::TestWithParam<int32_t> {};

TEST_P(PeriodicGrid, EveryRunInItsSecondOfTheGrid)
{
    const int32_t period = GetParam();
    constexpr size_t n = 6;
    Runs r;
    time_t now = wq::start_of_second();
    r.handle = thread_setperiodic64(1, period, Runs::run, &r);
    ASSERT_GT(r.handle, 0);
    EXPECT_EQ(thread_timerdue64(r.handle), now + 1);
    ASSERT_TRUE(r.wait_for(n, 1 + n * period + 1 + wq::scheduling_slack));
    EXPECT_EQ(thread_canceltimer64(r.handle), 1);
    std::vector<Runs::Run> runs = r.all();
    for (size_t k = 0; k < n; ++k) {
        time_t due = now + 1 + static_cast<time_t>(k) * period;
        EXPECT_EQ(runs[k].shown, due) << "run " << k << " not in its second";
        EXPECT_LT(runs[k].wall, wq::latest_ring(due, 0)) << "run " << k << " late";
    }
    EXPECT_EQ(thread_timerdue64(r.handle), -1);
    EXPECT_EQ(thread_pendingtimers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Periodic, PeriodicGrid, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int32_t> &i) { return "period_" + std::to_string(i.param); });

// A callback slower than its period: the next run is the first second of
// the grid after the one it returned in, never a burst to make up the
// runs it missed.
TEST(Periodic, SlowCallbackSkipsTheRunsItMissed)
{
    Runs r;
    r.takes = 2500ms;
    wq::start_of_second();
    r.handle = thread_setperiodic64(0, 1, Runs::run, &r);
    ASSERT_TRUE(r.wait_for(3, 3 * 3 + 1 + wq::scheduling_slack));
    thread_canceltimer64(r.handle);
    std::vector<Runs::Run> runs = r.all();
    for (size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(runs[k].shown, runs[k - 1].shown_end + 1) << "run " << k << " is not the first after the last returned";
        EXPECT_GE(runs[k].wall - runs[k - 1].wall, 2.5) << "two runs closer than one takes";
    }
}

// A cancel from another thread while the callback runs waits for it to
// return, says it stopped the timer, and no run starts after it.
TEST(Periodic, CancelDuringARunWaitsAndNothingRunsAfter)
{
    static std::atomic<bool> in_run{false}, returned{false};
    static std::atomic<int> runs{0};
    struct Slow {
        static void run(void *)
        {
            ++runs;
            in_run = true;
            std::this_thread::sleep_for(500ms);
            returned = true;
        }
    };
    int64_t h = thread_setperiodic64(0, 1, Slow::run, nullptr);
    double until = wq::steady_seconds() + 3;
    while (!in_run && wq::steady_seconds() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(in_run);
    EXPECT_EQ(thread_canceltimer64(h), 1) << "the cancel did not stop it";
    EXPECT_TRUE(returned) << "the cancel returned before the callback";
    int seen = runs;
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(runs, seen) << "a run started after the cancel";
    EXPECT_EQ(thread_canceltimer64(h), 0) << "stopped twice";
    EXPECT_EQ(thread_timerdue64(h), -1);
    EXPECT_EQ(thread_pendingtimers(), 0u);
}

// From its own callback: a cancel stops it and says so, without waiting;
// a reset sets the run after this one, and the grid from there.
TEST(Periodic, CancelAndResetFromItsOwnCallback)
{
    Runs cancelled;
    cancelled.cancel_in_run = 1;
    cancelled.handle = thread_setperiodic64(0, 1, Runs::run, &cancelled);
    Runs moved;
    moved.reset_in_run = 0;
    moved.reset_delay = 2;
    time_t now = wq::start_of_second();
    moved.handle = thread_setperiodic64(1, 3, Runs::run, &moved);
    ASSERT_TRUE(moved.wait_for(3, 1 + 2 + 3 + 1 + wq::scheduling_slack));
    thread_canceltimer64(moved.handle);
    std::vector<Runs::Run> m = moved.all();
    EXPECT_EQ(moved.reset_said, 1);
    EXPECT_EQ(moved.due_before, now + 1 + 3) << "while it ran, its next run is not the next of its grid";
    EXPECT_EQ(moved.due_after, now + 1 + 2) << "while it ran, its next run is not where the reset put it";
    EXPECT_EQ(moved.pending_in_run, 1u) << "while it ran, it was not counted once";
    EXPECT_EQ(m[0].shown, now + 1);
    EXPECT_EQ(m[1].shown, now + 1 + 2) << "the reset did not set the next run";
    EXPECT_EQ(m[2].shown, now + 1 + 2 + 3) << "the grid did not move with the reset";

    EXPECT_EQ(cancelled.cancel_said, 1);
    EXPECT_EQ(cancelled.count(), 2u) << "it ran after cancelling itself";
    EXPECT_EQ(thread_timerdue64(cancelled.handle), -1);
}

// Between runs: a reset moves the next run and the grid; a deletion by
// number stops it.
TEST(Periodic, ResetAndDeleteBetweenRuns)
{
    Runs r;
    time_t now = wq::start_of_second();
    r.handle = thread_setperiodic64(1, 2, Runs::run, &r);
    Runs deleted;
    deleted.handle = thread_setperiodic64(1, 1, Runs::run, &deleted);
    ASSERT_TRUE(r.wait_for(1, 1 + 1 + wq::scheduling_slack));
    ASSERT_TRUE(deleted.wait_for(1, 1));
    thread_deletetimer(static_cast<int32_t>(deleted.handle & 0xffffffff));
    while (time(nullptr) == now + 1)
        std::this_thread::sleep_for(1ms);
    time_t at = time(nullptr);
    EXPECT_EQ(thread_resettimer64(r.handle, 2), 1);
    EXPECT_EQ(thread_timerdue64(r.handle), at + 2);
    ASSERT_TRUE(r.wait_for(3, 2 + 2 + 1 + wq::scheduling_slack));
    thread_canceltimer64(r.handle);
    std::vector<Runs::Run> runs = r.all();
    EXPECT_EQ(runs[1].shown, at + 2) << "the reset did not move the next run";
    EXPECT_EQ(runs[2].shown, at + 4) << "the old grid held";
    EXPECT_EQ(deleted.count(), 1u) << "it ran after its deletion";
}

// Between runs a periodic timer stands in the list as any timer: by due
// second, behind every timer of its second set before it came back.
TEST(Periodic, StandsInTheListInOrderBetweenRuns)
{
    Runs p;
    time_t now = wq::start_of_second();
    int32_t first = thread_settimer(3, nothing, nullptr);
    p.handle = thread_setperiodic64(1, 2, Runs::run, &p);
    int32_t later = thread_settimer(2, nothing, nullptr);
    std::vector<wq::Pending> list = wq::pending_timers();
    auto number = static_cast<int32_t>(p.handle & 0xffffffff);
    ASSERT_EQ(list, (std::vector<wq::Pending>{{static_cast<int32_t>(now + 1), number},
                                              {static_cast<int32_t>(now + 2), later},
                                              {static_cast<int32_t>(now + 3), first}}));
    ASSERT_TRUE(p.wait_for(1, 1 + 1 + wq::scheduling_slack));
    while (thread_pendingtimers() != 3 || wq::pending_timers().size() != 3)
        std::this_thread::sleep_for(1ms);
    list = wq::pending_timers();
    EXPECT_EQ(list, (std::vector<wq::Pending>{{static_cast<int32_t>(now + 2), later},
                                              {static_cast<int32_t>(now + 3), first},
                                              {static_cast<int32_t>(now + 3), number}}))
        << "not behind the timer of its second set before it";
}

// 200 periodic timers cancelled at random instants from 8 threads, many
// while their callbacks run: none runs after its cancel has returned.
TEST(Periodic, NoneRunsAfterItsCancelReturnedUnderEightThreads)
{
    constexpr int timers = 200, threads = 8;
    struct Slot {
        int64_t handle = 0;
        std::atomic<bool> cancelled{false};
        std::atomic<int> late_runs{0};
    };
    static Slot slots[timers];
    struct Check {
        static void run(void *slot)
        {
            auto *s = static_cast<Slot *>(slot);
            if (s->cancelled)
                ++s->late_runs;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    for (Slot &s : slots)
        s.handle = thread_setperiodic64(0, 1, Check::run, &s);
    std::vector<std::thread> cancellers;
    for (int c = 0; c < threads; ++c)
        cancellers.emplace_back([c] {
            std::mt19937 random(static_cast<unsigned>(c));
            for (int i = c; i < timers; i += threads) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
                EXPECT_EQ(thread_canceltimer64(slots[i].handle), 1);
                slots[i].cancelled = true;
            }
        });
    for (std::thread &t : cancellers)
        t.join();
    std::this_thread::sleep_for(1500ms);
    int late = 0;
    for (Slot &s : slots)
        late += s.late_runs;
    EXPECT_EQ(late, 0) << "runs started after their cancel returned";
    EXPECT_EQ(thread_pendingtimers(), 0u);
}

// While a periodic timer's callback runs, its number stays taken though the
// timer is off the table: a setting then, with the numbering moved back
// onto that number or wrapped past INT32_MAX to it, gets another, and the
// periodic timer runs on under its own.
struct RenumberCase {
    const char *name;
    bool wrap;  // the counter at INT32_MAX, else just below the number
};

void PrintTo(const RenumberCase &c, std::ostream *os)
{
    *os << c.name;
}

class NumberDuringARun : public testing::TestWithParam<RenumberCase> {};

TEST_P(NumberDuringARun, IsNotHandedOutAndTheTimerRunsOn)
{
    static std::atomic<int> runs;
    static std::atomic<int32_t> own, given;
    static bool wrap;
    runs = 0;
    own = 0;
    given = 0;
    wrap = GetParam().wrap;
    struct Renumber {
        static void run(void *)
        {
            if (runs++ > 0)
                return;
            // The counter goes just below the timer's own number.
            int32_t mine = wq::once_set(own);
            pthread_mutex_lock(&timer_queue_mutex);
            timer_number = wrap ? INT32_MAX : mine - 1;
            pthread_mutex_unlock(&timer_queue_mutex);
            given = thread_settimer(100, nothing, nullptr);
        }
    };
    int64_t h = thread_setperiodic64(0, 1, Renumber::run, nullptr);
    own = static_cast<int32_t>(h & 0xffffffff);
    ASSERT_EQ(own, 2) << "the wrap lands on 2";
    double until = wq::steady_seconds() + 4;
    while (runs < 2 && wq::steady_seconds() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_NE(given, own) << "a setting was given the number of a running periodic timer";
    EXPECT_EQ(given, own + 1) << "the counter was not moved to just below the running timer's number";
    EXPECT_GE(runs, 2) << "the periodic timer stopped";
    EXPECT_NE(thread_timerdue64(h), -1);
    EXPECT_EQ(thread_pendingtimers(), 2u);
    EXPECT_EQ(thread_canceltimer64(h), 1);
    EXPECT_EQ(thread_canceltimer(given), 1) << "the host's timer was touched";
}

INSTANTIATE_TEST_SUITE_P(Periodic, NumberDuringARun, testing::Values(
    RenumberCase{"moved_back", false},
    RenumberCase{"wrapped", true}),
    [](const testing::TestParamInfo<RenumberCase> &i) { return std::string(i.param.name); });

// A reset to a second already past, or to the second of a run, moves the
// next run to the second after that run, never into it: from the run
// itself, from another thread while it runs, or between runs in the second
// of the one that has just ended.  The period is 3, so a run at the
// second after is the reset's, not the grid's.
enum class ResetFrom { own_callback, other_thread_in_run, after_the_run };

struct TwiceCase {
    const char *name;
    ResetFrom from;
    int32_t delay;
};

void PrintTo(const TwiceCase &c, std::ostream *os)
{
    *os << c.name;
}

class NeverTwiceInASecond : public testing::TestWithParam<TwiceCase> {};

TEST_P(NeverTwiceInASecond, AResetToThePastWaitsForTheNextSecond)
{
    const TwiceCase &c = GetParam();
    struct Shared {
        Runs r;
        std::atomic<bool> in_run{false}, reset_done{false};
        int32_t delay = 0;
        bool reset_in_own_run = false, reset_while_it_runs = false;
        std::atomic<int> reset_said{-1};
        static void run(void *self)
        {
            auto *s = static_cast<Shared *>(self);
            if (s->r.count() == 0) {
                if (s->reset_in_own_run)
                    s->reset_said = thread_resettimer64(wq::once_set(s->r.handle), s->delay);
                s->in_run = true;
                double until = wq::steady_seconds() + 2;
                while (s->reset_while_it_runs && !s->reset_done && wq::steady_seconds() < until)
                    std::this_thread::sleep_for(1ms);
            }
            Runs::run(&s->r);
        }
    };
    // The reset must fall in the second of the first run: a try whose
    // second turned first is not the case, and the next second tries again.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "never reset within the second of a run";
        Shared s;
        s.delay = c.delay;
        s.reset_in_own_run = c.from == ResetFrom::own_callback;
        s.reset_while_it_runs = c.from == ResetFrom::other_thread_in_run;
        time_t set_in = wq::start_of_second();
        s.r.handle = thread_setperiodic64(0, 3, Shared::run, &s);
        if (c.from == ResetFrom::other_thread_in_run) {
            while (!s.in_run)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            s.reset_said = thread_resettimer64(s.r.handle, c.delay);
            s.reset_done = true;
        } else if (c.from == ResetFrom::after_the_run && s.r.wait_for(1, 4)) {
            s.reset_said = thread_resettimer64(s.r.handle, c.delay);
        }
        bool first = s.r.wait_for(1, 4);
        time_t after_reset = time(nullptr);
        // A second run within its bound, and a generous margin beyond it
        // for a sanitizer's slowed dispatch: the test checks its second.
        bool second = first && s.r.wait_for(2, 4);
        // The timer's runs reach `s` on this stack: stopped before any
        // check may leave.
        thread_canceltimer64(s.r.handle);
        ASSERT_TRUE(first) << "never ran";
        ASSERT_TRUE(second) << "no run after the reset";
        time_t ran_in = s.r.all()[0].shown;
        // Setting, run and reset all in one second, as the library read it.
        bool reached = ran_in == set_in && after_reset == set_in;
        if (!reached)
            continue;
        std::vector<Runs::Run> runs = s.r.all();
        EXPECT_EQ(s.reset_said, 1);
        EXPECT_EQ(runs[1].shown, ran_in + 1) << "the run after a reset to the past is not in the next second";
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Periodic, NeverTwiceInASecond, testing::Values(
    TwiceCase{"own_callback_zero", ResetFrom::own_callback, 0},
    TwiceCase{"own_callback_negative", ResetFrom::own_callback, -5},
    TwiceCase{"other_thread_in_run_zero", ResetFrom::other_thread_in_run, 0},
    TwiceCase{"other_thread_in_run_negative", ResetFrom::other_thread_in_run, INT32_MIN},
    TwiceCase{"after_the_run_zero", ResetFrom::after_the_run, 0},
    TwiceCase{"after_the_run_negative", ResetFrom::after_the_run, -1}),
    [](const testing::TestParamInfo<TwiceCase> &i) { return std::string(i.param.name); });

// A reset between runs to a second already past moves the grid there,
// though the run itself is held to the second after the last: period 5,
// run in second s, reset in s to s - 3, runs in s + 1 and then in s + 2,
// the grid's next second, not s + 6.
TEST(Periodic, AResetHeldToTheNextSecondKeepsTheGridItAskedFor)
{
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "never reset within the second of a run";
        Runs r;
        time_t set_in = wq::start_of_second();
        r.handle = thread_setperiodic64(0, 5, Runs::run, &r);
        bool first = r.wait_for(1, 4);
        int said = first ? thread_resettimer64(r.handle, -3) : -1;
        time_t reset_in = time(nullptr);
        bool third = first && r.wait_for(3, 8);
        thread_canceltimer64(r.handle);
        ASSERT_TRUE(third) << "fewer than three runs";
        std::vector<Runs::Run> runs = r.all();
        if (runs[0].shown != set_in || reset_in != set_in)
            continue;
        EXPECT_EQ(said, 1);
        EXPECT_EQ(runs[1].shown, set_in + 1) << "the held run is not in the second after the last";
        // The grid through set_in - 3: the first of its seconds after the
        // one in which the held run returned.
        time_t grid = set_in - 3;
        time_t next = grid + ((runs[1].shown_end - grid) / 5 + 1) * 5;
        EXPECT_EQ(runs[2].shown, next) << "the run after is off the grid the reset asked for";
        return;
    }
}

// A run made late (here by a slow callback before it) asks for its next
// run: the second it comes in if the callback returns now, the next of its
// grid after the present second, never one already past.
TEST(Periodic, DueDuringALateRunIsTheNextToCome)
{
    struct Slow {
        static void run(void *) { std::this_thread::sleep_for(2500ms); }
    };
    static std::atomic<int64_t> handle{0}, due_in_run{0};
    static std::atomic<time_t> shown_in_run{0};
    struct Ask {
        static void run(void *)
        {
            if (due_in_run != 0)
                return;
            while (handle == 0) {}
            shown_in_run = time(nullptr);
            due_in_run = thread_timerdue64(handle);
        }
    };
    time_t now = wq::start_of_second();
    thread_settimer(1, Slow::run, nullptr);
    handle = thread_setperiodic64(1, 1, Ask::run, nullptr);
    double until = wq::steady_seconds() + 6;
    while (due_in_run == 0 && wq::steady_seconds() < until)
        std::this_thread::sleep_for(1ms);
    thread_canceltimer64(handle);
    ASSERT_NE(due_in_run, 0) << "never ran";
    ASSERT_GE(shown_in_run, now + 3) << "the run was not late";
    EXPECT_EQ(due_in_run, shown_in_run + 1) << "not the second of the next run";
}
