// SPDX-License-Identifier: MIT
// A long random run of settings and deletions, compared after every step
// with a plain reference model of the queue.  WAKEQ_SEED=N repeats a run.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

#include "support.h"

using wq::Pending;

namespace {

void nothing(void *) {}

// The queue as defined: sorted by due second, a new timer behind every
// timer due no later; numbers ascend from 2 and, once past the largest,
// start again at 2, passing over those still pending.  Due seconds are
// 64-bit; a host sees them saturated to 32 bits.
struct Entry {
    int64_t due;
    int32_t number;
};

struct Model {
    std::vector<Entry> queue;
    int32_t last = 1;

    bool pending(int32_t n) const
    {
        return std::any_of(queue.begin(), queue.end(), [&](const Entry &e) { return e.number == n; });
    }
    int32_t next_number()
    {
        do last = last == INT32_MAX ? 2 : last + 1; while (pending(last));
        return last;
    }
    void add(Entry e)
    {
        auto at = std::upper_bound(queue.begin(), queue.end(), e,
                                   [](const Entry &a, const Entry &b) { return a.due < b.due; });
        queue.insert(at, e);
    }
    void remove(int32_t n)
    {
        queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const Entry &e) { return e.number == n; }),
                    queue.end());
    }
    std::vector<Pending> seen_by_host() const
    {
        std::vector<Pending> out;
        for (const Entry &e : queue)
            out.push_back({static_cast<int32_t>(std::clamp<int64_t>(e.due, INT32_MIN, INT32_MAX)), e.number});
        return out;
    }
};

unsigned seed_for_run()
{
    const char *given = getenv("WAKEQ_SEED");
    unsigned seed = given ? static_cast<unsigned>(strtoul(given, nullptr, 10)) : std::random_device{}();
    printf("model: seed %u (WAKEQ_SEED=%u repeats this run)\n", seed, seed);
    return seed;
}

// Delays that are never due during the run, with many shared due seconds
// and some that clamp at the top of the range.
int32_t random_delay(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0: return 1000 + static_cast<int32_t>(rng() % 20);
    case 1: return 1000 + static_cast<int32_t>(rng() % 1000000);
    case 2: return INT32_MAX - static_cast<int32_t>(rng() % 3);
    default: return INT32_MAX - static_cast<int32_t>(rng() % 2000000000);
    }
}

} // namespace

TEST(Model, QueueMatchesTheReferenceAfterEveryStep)
{
    std::mt19937 rng(seed_for_run());
    Model model;
    std::vector<int32_t> gone;  // numbers that were pending once

    // Start near the top, so that numbering wraps early in the run.
    pthread_mutex_lock(&timer_queue_mutex);
    timer_number = model.last = INT32_MAX - 3000;
    pthread_mutex_unlock(&timer_queue_mutex);

    const int steps = 20000;
    int wraps = 0;
    for (int step = 0; step < steps; ++step) {
        unsigned op = rng() % 100;
        if (op < 55) {
            int32_t delay = random_delay(rng);
            time_t before = time(nullptr);
            int32_t n = thread_settimer(delay, nothing, nullptr);
            time_t after = time(nullptr);
            int32_t expected_n = model.next_number();
            ASSERT_EQ(n, expected_n) << "step " << step;
            wraps += n == 2;
            if (after != before)  // the second turned: either reading is right
                thread_deletetimer(n);
            else
                model.add({before + int64_t{delay}, n});
        } else if (op < 90 && !model.queue.empty()) {
            int32_t n = model.queue[rng() % model.queue.size()].number;
            thread_deletetimer(n);
            model.remove(n);
            gone.push_back(n);
        } else {
            int32_t n = !gone.empty() && rng() % 2 ? gone[rng() % gone.size()] : static_cast<int32_t>(rng());
            if (!model.pending(n))
                thread_deletetimer(n);
        }
        // Now and then, rewind the numbering to just below a pending number
        // so that the next settings have to pass over pending ones.
        if (wraps > 0 && step % 2000 == 0 && !model.queue.empty()) {
            int32_t below = std::max(1, model.queue[rng() % model.queue.size()].number - 3);
            pthread_mutex_lock(&timer_queue_mutex);
            timer_number = model.last = below;
            pthread_mutex_unlock(&timer_queue_mutex);
        }
        ASSERT_EQ(wq::pending_timers(), model.seen_by_host()) << "step " << step;
    }
    printf("model: %d steps, %zu pending at the end, numbering wrapped %d times\n", steps,
           model.queue.size(), wraps);
    EXPECT_GT(wraps, 0);
}
