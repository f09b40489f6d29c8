// SPDX-License-Identifier: MIT
// The cost of one call, each system side by side: set+delete, set alone
// and delete alone at 1 to 10,000,000 pending, for each delay pattern;
// libwakeq's cancel by handle, and its delete with numbers spaced 2 and
// 1,024 apart; the slowest single setting during a fill; heap bytes per
// pending timer.
#include "systems.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <malloc.h>
#include <numeric>
#include <sys/resource.h>
#include <type_traits>

namespace bench {
namespace {

// How many a batch of settings or deletions may hold before it is undone
// or made good, untimed.
constexpr size_t batch_limit = 1000;

template <class System>
void bm_set_delete(benchmark::State &state, Pattern p, size_t n)
{
    Filled<System> f(n, p);
    if (!f.ok)
        return state.SkipWithError("the system would not hold that many timers");
    for (auto _ : state)
        f.sys.del(f.sys.set(f.delays.next()));
    state.SetItemsProcessed(state.iterations());
}

template <class System>
void bm_set(benchmark::State &state, Pattern p, size_t n)
{
    Filled<System> f(n, p);
    if (!f.ok)
        return state.SkipWithError("the system would not hold that many timers");
    std::vector<typename System::Handle> added;
    added.reserve(batch_limit);
    auto drop_added = [&] {
        for (auto h : added)
            f.sys.del(h);
        added.clear();
    };
    for (auto _ : state) {
        added.push_back(f.sys.set(f.delays.next()));
        if (added.size() == batch_limit) {
            state.PauseTiming();
            drop_added();
            state.ResumeTiming();
        }
    }
    drop_added();
}

// Deletes pending timers in random order; each batch is set again, untimed.
template <class System>
void bm_delete(benchmark::State &state, Pattern p, size_t n)
{
    Filled<System> f(n, p);
    if (!f.ok)
        return state.SkipWithError("the system would not hold that many timers");
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    size_t batch = std::min(n, batch_limit), next = 0, done = 0;
    auto refill = [&] {
        for (size_t k = 0; k < done; ++k)
            f.pending[order[(next + k) % n]] = f.sys.set(f.delays.next());
        next = (next + done) % n;
        done = 0;
    };
    for (auto _ : state) {
        f.sys.del(f.pending[order[(next + done) % n]]);
        if (++done == batch) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    refill();
}

// ---- Fill: the slowest single setting ---------------------------------

// Each setting of a fill to n is timed alone: a resize of the table of
// numbers must not stop any one of them for long.
void bm_fill(benchmark::State &state, size_t n)
{
    for (auto _ : state) {
        Delays delays(Pattern::random);
        std::vector<int32_t> numbers;
        numbers.reserve(n);
        double slowest = 0, start = wall_seconds();
        for (size_t i = 0; i < n; ++i) {
            double before = wall_seconds();
            numbers.push_back(thread_settimer(delays.next(), never, nullptr));
            slowest = std::max(slowest, wall_seconds() - before);
        }
        state.SetIterationTime(wall_seconds() - start);
        state.counters["slowest_setting_ms"] = slowest * 1e3;
        for (int32_t number : numbers)
            thread_deletetimer(number);
    }
}

// ---- Memory: heap bytes per pending timer ------------------------------

size_t heap_in_use()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// At n pending, and the most per timer on the way there from n/10 (where a
// resize of libwakeq's table holds both arrays).
template <class System>
void bm_memory(benchmark::State &state, size_t n)
{
    for (auto _ : state) {
        Filled<System> f(0, Pattern::random);
        f.pending.reserve(n);
        size_t before = heap_in_use();
        double peak = 0;
        for (size_t done = 0; done < n; done += 1000) {
            f.fill(1000);
            if (done >= n / 10)
                peak = std::max(peak, static_cast<double>(heap_in_use() - before) / static_cast<double>(done + 1000));
        }
        state.counters["heap_bytes_per_timer"] = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
        state.counters["peak_heap_bytes_per_timer"] = peak;
    }
}

const std::vector<int64_t> counts = {1, 100, 10000, 100000, 1000000};

// How many POSIX timers the kernel will hold: each takes a queued signal.
size_t posix_timer_limit()
{
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_SIGPENDING, &unlimited);
    rlimit now;
    getrlimit(RLIMIT_SIGPENDING, &now);
    return now.rlim_cur == RLIM_INFINITY ? SIZE_MAX : now.rlim_cur;
}

enum class Op { set_delete, set, del };

template <class System>
void add(Op op, Pattern p, int64_t n)
{
    const char *names[] = {"set_delete", "set", "delete"};
    void (*fn)(benchmark::State &, Pattern, size_t) = op == Op::set_delete ? bm_set_delete<System>
                                                      : op == Op::set      ? bm_set<System>
                                                                           : bm_delete<System>;
    benchmark::RegisterBenchmark(name_of(names[static_cast<int>(op)], pattern_name(p), n, System::name).c_str(),
                                 fn, p, static_cast<size_t>(n))
        ->Iterations(op == Op::del ? 100000 : 200000)->UseRealTime();
}

template <class System>
void add_memory(int64_t n)
{
    benchmark::RegisterBenchmark(name_of("memory", "random", n, System::name).c_str(), bm_memory<System>,
                                 static_cast<size_t>(n))
        ->Iterations(1)->Unit(benchmark::kMillisecond);
}

// Which rows each system takes part in.
template <class System>
bool measured(Pattern p, int64_t n, size_t posix_max)
{
    if constexpr (std::is_same_v<System, LibeventCommon>)
        return p == Pattern::shared;
    if constexpr (std::is_same_v<System, PosixTimers>)
        return static_cast<size_t>(n) + batch_limit <= posix_max;
    return true;
}

// Every system, written once: registration and reports follow this order.
template <class... Systems>
struct SystemList {
    static void add_rows(Op op, Pattern p, int64_t n, size_t posix_max)
    {
        (void)std::initializer_list<int>{(measured<Systems>(p, n, posix_max) ? add<Systems>(op, p, n) : void(), 0)...};
    }
};
using Everyone = SystemList<Wakeq, LibeventHeap, LibeventPrealloc, LibeventCommon, Libuv, PosixTimers, Floor>;

} // namespace

void add_costs()
{
    size_t posix_max = posix_timer_limit();
    for (Op op : {Op::set_delete, Op::set, Op::del})
        for (Pattern p : {Pattern::random, Pattern::shared, Pattern::far})
            for (int64_t n : counts)
                if (op != Op::del || n != 1)  // that would time the pausing, not the deleting
                    Everyone::add_rows(op, p, n, posix_max);
    for (Op op : {Op::set_delete, Op::del})
        Everyone::add_rows(op, Pattern::random, 10000000, 0);
    for (int64_t n : {100, 1000000})
        for (Op op : {Op::set_delete, Op::del})
            add<WakeqCancel>(op, Pattern::random, n);
    for (int64_t n : {1000000, 10000000}) {
        add<WakeqSpaced<2>>(Op::del, Pattern::random, n);
        add<WakeqSpaced<1024>>(Op::del, Pattern::random, n);
    }
}

void add_fill_and_memory()
{
    add_timed(name_of("fill", "random", 10000000, "wakeq"), bm_fill, 10000000);
    add_memory<Wakeq>(1000000);
    add_memory<LibeventHeap>(1000000);
    add_memory<Libuv>(1000000);
}

} // namespace bench
