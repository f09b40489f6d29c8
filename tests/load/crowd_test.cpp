// SPDX-License-Identifier: MIT
// Many threads on one queue: each gets its share of the lock, and the
// timers and sleeps of others still end on time.  These load the machine,
// so they run alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <vector>

#include "support.h"

namespace {

void nothing(void *) {}

// How long the calling thread has waited for a processor on the kernel's
// run queue, in nanoseconds: the second field of its schedstat.
long long waited_for_a_processor()
{
    std::ifstream in("/proc/thread-self/schedstat");
    long long ran = 0, waited = 0;
    in >> ran >> waited;
    return waited;
}

// `threads` threads set and delete far timers until stopped, each counting
// its pairs and how long of its run it waited for a processor on the
// kernel's run queue: the machine's doing (another process's load, the
// host taking processors away), not the lock's, which holds a thread back
// asleep or spinning.  The constructor returns once every one of them has
// begun.
class Setters {
public:
    struct Made {
        long pairs;
        double share_waited;  // of its run, waiting for a processor
    };

    explicit Setters(size_t threads) : made_(threads), waited_(threads)
    {
        for (size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this, i] { run(made_[i], waited_[i]); });
        while (started_.load() < threads)
            std::this_thread::yield();
    }
    ~Setters() { stop(); }

    std::vector<Made> stop()
    {
        stop_ = true;
        for (std::thread &t : threads_)
            t.join();
        threads_.clear();
        std::vector<Made> made;
        for (size_t i = 0; i < made_.size(); ++i)
            made.push_back({made_[i].load(), waited_[i].load()});
        return made;
    }

private:
    void run(std::atomic<long> &made, std::atomic<double> &waited)
    {
        auto began = std::chrono::steady_clock::now();
        long long waited_before = waited_for_a_processor();
        ++started_;
        while (!stop_.load(std::memory_order_relaxed)) {
            thread_deletetimer(thread_settimer(3600, nothing, nullptr));
            made.store(made.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
        waited = static_cast<double>(waited_for_a_processor() - waited_before) / static_cast<double>(ran.count());
    }

    std::vector<std::atomic<long>> made_;
    std::vector<std::atomic<double>> waited_;
    std::atomic<size_t> started_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The fewest pairs of a thread over the most.  Instrumentation (a
// sanitizer, coverage counts) slows every hand-off of the lock some
// tenfold: there the case still fails a thread the lock starves, at a
// quarter.
constexpr long fair_share = wq::slowed ? 4 : 2;

// The case is sixteen threads on a machine that runs them: a try in which
// one of them waited for a processor more than this share of its run
// (another process loads the machine) does not count, and the next, a
// moment later, tries again; a machine that never leaves them that skips.
constexpr double most_waited = 0.05;

TEST(Crowd, SixteenThreadsEachGetAtLeastHalfTheBusiestsPairs)
{
    for (int attempt = 0; attempt < 10; ++attempt) {
        Setters setters(16);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<Setters::Made> made = setters.stop();
        auto [fewest, most] = std::minmax_element(made.begin(), made.end(),
                                                  [](const Setters::Made &a, const Setters::Made &b) { return a.pairs < b.pairs; });
        double waited = std::max_element(made.begin(), made.end(), [](const Setters::Made &a, const Setters::Made &b) {
                            return a.share_waited < b.share_waited;
                        })->share_waited;
        std::printf("pairs of a thread: fewest %ld, most %ld; a thread waited for a processor %.1f%% of its run\n",
                    fewest->pairs, most->pairs, 100 * waited);
        if (waited > most_waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        EXPECT_GE(fair_share * fewest->pairs, most->pairs);
        return;
    }
    GTEST_SKIP() << "another load kept the sixteen threads waiting for processors in every try";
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
