// SPDX-License-Identifier: MIT
// Many threads on one queue: each gets its share of the lock, and the
// timers and sleeps of others still end on time.  These load the machine,
// so they run alone.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

namespace {

void nothing(void *) {}

// `threads` threads set and delete far timers until stopped, each counting
// its pairs; the constructor returns once every one of them has begun.
class Setters {
public:
    explicit Setters(size_t threads) : made_(threads)
    {
        for (size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this, i] { run(made_[i]); });
        while (started_.load() < threads)
            std::this_thread::yield();
    }
    ~Setters() { stop(); }

    std::vector<long> stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        std::vector<long> made;
        for (const std::atomic<long> &m : made_)
            made.push_back(m.load());
        return made;
    }

private:
    void run(std::atomic<long> &made)
    {
        ++started_;
        while (!stop_.load(std::memory_order_relaxed)) {
            thread_deletetimer(thread_settimer(3600, nothing, nullptr));
            made.store(made.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
    }

    std::vector<std::atomic<long>> made_;
    std::atomic<size_t> started_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The fewest pairs of a thread over the most.  Instrumentation (a
// sanitizer, coverage counts) slows every hand-off of the lock some
// tenfold, and on a machine whose host takes
// processors away meanwhile the threads it leaves running make more: there
// the case still fails a thread the lock starves, at a quarter.
constexpr long fair_share = wq::slowed ? 4 : 2;

TEST(Crowd, SixteenThreadsEachGetAtLeastHalfTheBusiestsPairs)
{
    Setters setters(16);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<long> made = setters.stop();
    auto [fewest, most] = std::minmax_element(made.begin(), made.end());
    std::printf("pairs of a thread: fewest %ld, most %ld\n", *fewest, *most);
    EXPECT_GE(fair_share * *fewest, *most);
}

// How late something ended after the second it was due in began, in
// seconds of the wall clock.
double late_after(time_t due, double ended)
{
    return ended - static_cast<double>(due);
}

// Under 64 setters a one-second timer and thread_sleep(1) end as soon after
// their second begins as a thread sleeping on the kernel's clock in the
// same crowd wakes up and sees time() turn, give or take this much: the
// alarm's polls for time() to turn, and the dispatch's wait for one holder
// of the lock.  A lock that lets the crowd go first makes them two to ten
// times that late.  Instrumentation (a sanitizer, coverage counts) slows
// every hand-off of the lock some tenfold, and a sleep's setting waits its
// turn behind 64 threads: there
// the bound is twice what every timing test allows for a thread's wait for
// a processor (sleeps ended up to 309 ms late there on this shared machine),
// still short of the second a lost ring or a starved setting costs.
constexpr double crowd_allowance = wq::slowed ? 2 * wq::scheduling_slack : 0.025;

// One-second timers, each set by the last one's callback.
struct Chain {
    std::mutex m;
    std::condition_variable done;
    std::vector<double> late;
    int early = 0;
    time_t due;
    int left;

    static void ring(void *c)
    {
        auto *chain = static_cast<Chain *>(c);
        std::lock_guard<std::mutex> hold(chain->m);
        chain->early += time(nullptr) < chain->due;
        chain->late.push_back(late_after(chain->due, wq::wall_seconds()));
        if (--chain->left > 0) {
            chain->due = time(nullptr) + 1;
            thread_settimer(1, ring, chain);
        } else
            chain->done.notify_all();
    }
};

TEST(Crowd, TimersAndSleepsEndAsSoonAsAKernelSleeperUnderSixtyFourSetters)
{
    constexpr int rounds = 3;
    std::vector<int32_t> far;
    for (int i = 0; i < 100000; ++i)
        far.push_back(thread_settimer(3600 + i % 1000, nothing, nullptr));
    Setters setters(64);

    std::vector<double> kernel;
    std::thread plain([&] {
        for (int i = 0; i < rounds; ++i) {
            time_t due = time(nullptr) + 1;
            timespec at = {due, 0}, poll = {0, 100000};
            while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) != 0) {}
            while (time(nullptr) < due)
                nanosleep(&poll, nullptr);
            kernel.push_back(late_after(due, wq::wall_seconds()));
        }
    });
    std::vector<double> sleeps;
    int early_sleeps = 0;
    std::thread sleeper([&] {
        for (int i = 0; i < rounds; ++i) {
            time_t due = time(nullptr) + 1;
            thread_sleep(1);
            early_sleeps += time(nullptr) < due;
            sleeps.push_back(late_after(due, wq::wall_seconds()));
        }
    });
    Chain chain;
    {
        std::lock_guard<std::mutex> hold(chain.m);
        chain.due = time(nullptr) + 1;
        chain.left = rounds;
        thread_settimer(1, Chain::ring, &chain);
    }
    plain.join();
    sleeper.join();
    std::unique_lock<std::mutex> hold(chain.m);
    chain.done.wait_for(hold, std::chrono::seconds(3), [&] { return chain.left == 0; });
    setters.stop();

    double worst_kernel = *std::max_element(kernel.begin(), kernel.end());
    std::printf("latest: kernel sleeper seeing time() turn %.1f ms, timer %.1f ms, thread_sleep %.1f ms\n", worst_kernel * 1e3,
                *std::max_element(chain.late.begin(), chain.late.end()) * 1e3, *std::max_element(sleeps.begin(), sleeps.end()) * 1e3);
    ASSERT_EQ(chain.late.size(), static_cast<size_t>(rounds)) << "a timer never rang";
    EXPECT_EQ(chain.early, 0) << "a timer rang early";
    EXPECT_EQ(early_sleeps, 0) << "a sleep ended early";
    for (double late : chain.late)
        EXPECT_LE(late, worst_kernel + crowd_allowance) << "a timer rang late; the kernel's sleeper saw time() turn " << worst_kernel << " s late";
    for (double late : sleeps)
        EXPECT_LE(late, worst_kernel + crowd_allowance) << "a sleep ended late; the kernel's sleeper saw time() turn " << worst_kernel << " s late";
}

} // namespace
