// SPDX-License-Identifier: MIT
// Timed sleep on top of the timer service.
#include <atomic>
#include <climits>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

#include "support.h"

using wq::steady_seconds;

class NonPositiveSleep : public testing::TestWithParam<int32_t> {};

TEST_P(NonPositiveSleep, ReturnsAtOnceWithoutATimer)
{
    double start = steady_seconds();
    thread_sleep(GetParam());
    EXPECT_LT(steady_seconds() - start, 0.1);
    EXPECT_EQ(timer_number, 1);
    EXPECT_TRUE(wq::pending_timers().empty());
}

INSTANTIATE_TEST_SUITE_P(Sleep, NonPositiveSleep, testing::Values(0, -5, INT32_MIN));

// Sleeping t seconds means until the second t after the current one began:
// never before that second, perhaps up to a second short of t.
TEST(Sleep, OneSecondTakesOneTimerAndEndsOnTime)
{
    time_t begun = wq::start_of_second();
    double start = steady_seconds();
    std::thread sleeper([] { thread_sleep(1); });
    while (wq::last_timer_number() == 1)
        std::this_thread::yield();
    std::vector<wq::Pending> pending = wq::pending_timers();
    sleeper.join();
    double took = steady_seconds() - start;

    EXPECT_EQ(pending, (std::vector<wq::Pending>{{static_cast<int32_t>(begun + 1), 2}}));
    EXPECT_EQ(timer_number, 2);
    EXPECT_GE(time(nullptr), begun + 1);
    EXPECT_LE(took, 1 + 1 + wq::scheduling_slack) << "past the bound of t + 1 seconds";
    EXPECT_TRUE(wq::pending_timers().empty());
}

TEST(Sleep, ShorterSleeperWakesFirst)
{
    std::mutex m;
    std::vector<int> woke;
    auto sleeper = [&](int t) {
        thread_sleep(t);
        std::lock_guard<std::mutex> lock(m);
        woke.push_back(t);
    };
    time_t begun = time(nullptr);
    std::thread three(sleeper, 3), one(sleeper, 1);
    three.join();
    one.join();
    EXPECT_EQ(woke, (std::vector<int>{1, 3}));
    EXPECT_GE(time(nullptr), begun + 3);
    EXPECT_TRUE(wq::pending_timers().empty());
}

// A handled signal interrupts the semaphore wait; the sleep goes on.
TEST(Sleep, HandledSignalDoesNotCutItShort)
{
    static std::atomic<int> handled{0};
    struct sigaction sa = {};
    sa.sa_handler = [](int) { ++handled; };
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART

    std::atomic<bool> done{false};
    time_t begun = wq::start_of_second();
    std::thread sleeper([&] {
        thread_sleep(2);
        done = true;
    });
    for (int i = 0; i < 5 && !done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    EXPECT_GT(handled, 0);
    EXPECT_GE(time(nullptr), begun + 2);
}

// A cancelled sleeper finishes its sleep, so the timer's post never lands in
// a dead stack frame; the cancellation then acts at the next chance.
TEST(Sleep, CancellationWaitsForTheSleepToEnd)
{
    static time_t begun;
    static std::atomic<bool> slept{false};
    struct Sleeper {
        static void *run(void *)
        {
            thread_sleep(2);
            slept = true;
            pthread_testcancel();
            return nullptr;
        }
    };
    begun = wq::start_of_second();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, Sleeper::run, nullptr), 0);
    while (wq::last_timer_number() == 1)
        std::this_thread::yield();
    pthread_cancel(t);
    void *result;
    pthread_join(t, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_TRUE(slept);
    EXPECT_GE(time(nullptr), begun + 2);
    EXPECT_TRUE(wq::pending_timers().empty());
}

TEST(Sleep, WakeupCallbackPostsTheHostsSemaphore)
{
    sem_t s;
    sem_init(&s, 0, 0);
    time_t begun = wq::start_of_second();
    thread_settimer(1, thread_timer_wakeup, &s);
    timespec deadline{begun + 4, 0};
    ASSERT_EQ(sem_timedwait(&s, &deadline), 0);
    EXPECT_GE(time(nullptr), begun + 1);
    sem_destroy(&s);
}

// A slow callback holds the alarm thread, and with it the sleep's timer:
// the sleep ends by its own bound of t + 1 s all the same, and its timer
// is taken off, never to post a semaphore that is gone.
TEST(Sleep, EndsByItsBoundWhileASlowCallbackHoldsItsTimer)
{
    std::atomic<bool> began{false}, done{false};
    struct Slow {
        std::atomic<bool> *began, *done;
        static void run(void *self)
        {
            auto *s = static_cast<Slow *>(self);
            *s->began = true;
            double until = wq::steady_seconds() + 3.5;
            while (wq::steady_seconds() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            *s->done = true;
        }
    } slow{&began, &done};
    thread_settimer(0, Slow::run, &slow);
    while (!began)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double start = wq::steady_seconds();
    thread_sleep(1);
    double slept = wq::steady_seconds() - start;
    EXPECT_GE(slept, 1 + 1 - 0.05) << "the sleep ended before its bound, with its timer held";
    EXPECT_LE(slept, 1 + 1 + wq::scheduling_slack);
    EXPECT_FALSE(done.load()) << "the slow callback ended first: the case was not reached";
    EXPECT_EQ(thread_pendingtimers(), 0u) << "the sleep's timer was left pending";
    while (!done)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
