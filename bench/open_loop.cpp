// SPDX-License-Identifier: MIT
// Open loop: what a server's calls wait below saturation.  Each of T
// threads starts a set+delete pair at planned instants a jittered mean
// interval apart, at 100,000 pending; a pair's latency runs from its
// planned start to its end, so a pair held up by the one before it, or by
// the lock, counts its wait.  Percentiles over every pair of every thread.
#include "systems.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace bench {
namespace {

using steady = std::chrono::steady_clock;

constexpr double run_seconds = 1.0;

double percentile(const std::vector<int64_t> &sorted, double p)
{
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
    return static_cast<double>(sorted[i]) / 1e3;
}

// `threads` threads, each starting a pair every `interval_ns` on average
// (uniform within half of it either way), from one start for all.
template <class System>
void bm_open_loop(benchmark::State &state, size_t n, int threads, int64_t interval_ns)
{
    Filled<System> f(n, Pattern::random);
    for (auto _ : state) {
        std::vector<std::vector<int64_t>> waits(static_cast<size_t>(threads));
        std::vector<std::thread> workers;
        steady::time_point start = steady::now() + std::chrono::milliseconds(20);
        steady::time_point end = start + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(run_seconds));
        for (int i = 0; i < threads; ++i)
            workers.emplace_back([&, i] {
                std::mt19937 rng(static_cast<unsigned>(i) + 1);
                std::uniform_int_distribution<int64_t> gap(interval_ns / 2, interval_ns * 3 / 2);
                std::vector<int64_t> &mine = waits[static_cast<size_t>(i)];
                mine.reserve(static_cast<size_t>(run_seconds * 1e9 / static_cast<double>(interval_ns)) + 16);
                steady::time_point planned = start + std::chrono::nanoseconds(gap(rng));
                while (planned < end) {
                    while (steady::now() < planned) {}
                    f.sys.del(f.sys.set(delay_of(Pattern::random, rng)));
                    mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - planned).count());
                    planned += std::chrono::nanoseconds(gap(rng));
                }
            });
        for (std::thread &w : workers)
            w.join();
        std::vector<int64_t> all;
        for (const std::vector<int64_t> &w : waits)
            all.insert(all.end(), w.begin(), w.end());
        std::sort(all.begin(), all.end());
        state.SetIterationTime(run_seconds);
        state.counters["pairs"] = static_cast<double>(all.size());
        state.counters["p50_us"] = percentile(all, 0.50);
        state.counters["p99_us"] = percentile(all, 0.99);
        state.counters["p999_us"] = percentile(all, 0.999);
        state.counters["p9999_us"] = percentile(all, 0.9999);
        state.counters["max_us"] = static_cast<double>(all.back()) / 1e3;
    }
}

template <class System>
void add_open_loop(int64_t n, int threads, int64_t interval_us)
{
    std::string name = name_of("open_loop", "random", n, System::name) + "/" + std::to_string(threads) + "x" +
                       std::to_string(interval_us) + "us";
    benchmark::RegisterBenchmark(name.c_str(), bm_open_loop<System>, static_cast<size_t>(n), threads,
                                 interval_us * 1000)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

// Fewer threads than processors: each busy-waits for its next start.
void add_open_loop()
{
    const std::pair<int, int64_t> loads[] = {{2, 40}, {4, 40}, {8, 40}, {4, 4}};
    for (auto [threads, interval_us] : loads) {
        add_open_loop<Wakeq>(100000, threads, interval_us);
        add_open_loop<LibeventHeap>(100000, threads, interval_us);
        add_open_loop<Floor>(100000, threads, interval_us);
    }
}

} // namespace bench
