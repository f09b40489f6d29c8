// SPDX-License-Identifier: MIT
// 1, 2, 4, 8 and 16 threads doing set+delete at 100,000 pending on one
// system: total pairs per second, and the fewest pairs of a thread over
// the most.
#include "systems.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace bench {
namespace {

// ---- Contention: threads doing set+delete on one queue -----------------

// `threads` threads each run set+delete pairs for a second on one System
// with `n` timers pending; total pairs per second, and the fewest pairs a
// thread made over the most (1: every thread served alike).
template <class System>
void bm_contention(benchmark::State &state, size_t n, int threads)
{
    Filled<System> f(n, Pattern::random);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<long> made(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                std::mt19937 rng(static_cast<unsigned>(i));
                long mine = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    f.sys.del(f.sys.set(delay_of(Pattern::random, rng)));
                    ++mine;
                }
                made[static_cast<size_t>(i)] = mine;
            });
        double start = wall_seconds();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        stop = true;
        for (std::thread &w : workers)
            w.join();
        double seconds = wall_seconds() - start;
        long pairs = 0;
        for (long m : made)
            pairs += m;
        auto [fewest, most] = std::minmax_element(made.begin(), made.end());
        state.SetIterationTime(seconds);
        state.counters["pairs_per_s"] = static_cast<double>(pairs) / seconds;
        state.counters["min_over_max"] = *most ? static_cast<double>(*fewest) / static_cast<double>(*most) : 0;
    }
}

template <class System>
void add_contention(int64_t n, int threads)
{
    benchmark::RegisterBenchmark((name_of("contention", "random", n, System::name) + "/" + std::to_string(threads)).c_str(),
                                 bm_contention<System>, static_cast<size_t>(n), threads)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

void add_contention()
{
    for (int threads : {1, 2, 4, 8, 16}) {
        add_contention<Wakeq>(100000, threads);
        add_contention<LibeventHeap>(100000, threads);
        add_contention<Floor>(100000, threads);
    }
}

} // namespace bench
