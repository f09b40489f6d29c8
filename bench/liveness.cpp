// SPDX-License-Identifier: MIT
// Do timers ring on time while other threads set timers as fast as they
// can?  And what does a set+delete pair cost?
//
//   liveness lateness THREADS SECONDS
//       THREADS threads set timers for SECONDS seconds without a pause:
//       mostly a far timer deleted at once, as a per-request timeout is,
//       and every 64th a timer of one second that rings.  Prints the
//       lateness of those that rang, from the start of their due second:
//       median, 99th percentile and maximum, and how many rang.
//   liveness cost PENDING
//       Nanoseconds per set+delete pair of a far timer, with PENDING far
//       timers in the queue; best of five rounds.
//
// The library is whichever libwakeq the loader finds, so the same binary
// measures two builds side by side (bench/liveness.sh).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <thread>
#include <vector>

#include "measure.h"
#include "wakeq.h"

namespace {

void nothing(void *) {}

// Each sampled timer's due second and how late it rang, in microseconds.
// Written on the alarm thread only: callbacks run one at a time there.
struct Ring {
    time_t due;
    int64_t late_us;
};
std::vector<Ring> rings;

void rang(void *due)
{
    time_t second = static_cast<time_t>(reinterpret_cast<intptr_t>(due));
    rings.push_back({second, static_cast<int64_t>((wall_seconds() - static_cast<double>(second)) * 1e6)});
}

std::atomic<bool> stop{false};
std::atomic<long> settings{0}, sampled{0};

// A sampled timer counts only if the second did not turn during its
// setting: then its due second is known exactly.
void set_sampled()
{
    time_t before = time(nullptr);
    int32_t n = thread_settimer(1, rang, reinterpret_cast<void *>(static_cast<intptr_t>(before + 1)));
    if (time(nullptr) != before)
        thread_deletetimer(n);
    else
        ++sampled;
}

void set_as_fast_as_possible()
{
    long mine = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (++mine % 64 == 0)
            set_sampled();
        else
            thread_deletetimer(thread_settimer(3600, nothing, nullptr));
    }
    settings += mine;
}

// Returns once every sampled timer has rung: once the queue holds nothing
// else, a timer due at once runs after all of them.
void wait_for_every_ring()
{
    for (;;) {
        pthread_mutex_lock(&timer_queue_mutex);
        bool empty = timer_queue->next == nullptr;
        pthread_mutex_unlock(&timer_queue_mutex);
        if (empty)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sem_t done;
    sem_init(&done, 0, 0);
    thread_settimer(0, thread_timer_wakeup, &done);
    while (sem_wait(&done) != 0) {}
    sem_destroy(&done);
}

// Lateness of the timers that fell due while the settings went on, whether
// they rang then or only after the settings stopped.
int lateness(int threads, double seconds)
{
    rings.reserve(1 << 20);
    std::vector<std::thread> setters;
    for (int i = 0; i < threads; ++i)
        setters.emplace_back(set_as_fast_as_possible);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    double stopped = wall_seconds();
    for (std::thread &t : setters)
        t.join();
    wait_for_every_ring();

    std::vector<int64_t> late;
    for (const Ring &r : rings)
        if (static_cast<double>(r.due) < stopped)
            late.push_back(r.late_us);
    std::sort(late.begin(), late.end());
    printf("lateness threads=%d seconds=%g settings=%ld sampled=%ld fell_due=%zu "
           "median=%.3f p99=%.3f max=%.3f\n",
           threads, seconds, settings.load(), sampled.load(), late.size(),
           percentile(late, 0.5) / 1e6, percentile(late, 0.99) / 1e6, percentile(late, 1) / 1e6);
    return 0;
}

int cost(long pending)
{
    std::vector<int32_t> held;
    for (long i = 0; i < pending; ++i)
        held.push_back(thread_settimer(3600 + static_cast<int32_t>(i % 3600), nothing, nullptr));
    constexpr long pairs = 1000000;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < pairs; ++i)
            thread_deletetimer(thread_settimer(3600, nothing, nullptr));
        double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / pairs;
        best = std::min(best, ns);
    }
    for (int32_t n : held)
        thread_deletetimer(n);
    printf("cost pending=%ld set_delete_ns=%.1f\n", pending, best);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    block_sigalrm();

    if (argc == 4 && strcmp(argv[1], "lateness") == 0)
        return lateness(atoi(argv[2]), atof(argv[3]));
    if (argc == 3 && strcmp(argv[1], "cost") == 0)
        return cost(atol(argv[2]));
    fprintf(stderr, "usage: liveness lateness THREADS SECONDS | liveness cost PENDING\n");
    return 2;
}
