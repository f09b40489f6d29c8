// SPDX-License-Identifier: MIT
// What every family of the benchmark shares: the delay patterns, each
// system's adapter (set, delete and reset as a host would call them), a
// system filled with pending timers, and the names rows are registered by.
#pragma once

#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "record_budget.h"
#include "wakeq.h"

namespace bench {

enum class Pattern { random, shared, far };

inline const char *pattern_name(Pattern p)
{
    const char *names[] = {"random", "shared", "far"};
    return names[static_cast<int>(p)];
}

inline int delay_of(Pattern p, std::mt19937 &rng)
{
    switch (p) {
    case Pattern::random: return 60 + static_cast<int>(rng() % 3600);
    case Pattern::shared: return 3600;
    case Pattern::far: return 28 * 3600 + static_cast<int>(rng() % 7200);
    }
    return 0;
}

// Delays far enough ahead that nothing rings while the benchmarks run.
class Delays {
public:
    explicit Delays(Pattern p)
    {
        std::mt19937 rng(42);
        for (int &d : delays_)
            d = delay_of(p, rng);
    }
    int next() { return delays_[i_++ % size]; }

private:
    static constexpr size_t size = 1 << 16;
    int delays_[size];
    size_t i_ = 0;
};

// Callbacks of timers that must never ring while a benchmark runs.
inline void never(void *) { abort(); }
inline void never_event(evutil_socket_t, short, void *) { abort(); }
inline void never_uv(uv_timer_t *) { abort(); }

// Each system: set() returns a handle, or `failed` when it holds no more.
struct Wakeq {
    static constexpr const char *name = "wakeq";
    using Handle = int32_t;
    static constexpr Handle failed = -1;
    Handle set(int delay) { return thread_settimer(delay, never, nullptr); }
    void del(Handle h) { thread_deletetimer(h); }
    void reset(Handle &h, int delay) { thread_resettimer(h, delay); }
};

// Handles, and a cancel that reports and would wait, instead of a delete.
struct WakeqCancel {
    static constexpr const char *name = "wakeq_cancel";
    using Handle = int64_t;
    static constexpr Handle failed = -1;
    Handle set(int delay) { return thread_settimer64(delay, never, nullptr); }
    void del(Handle h) { thread_canceltimer64(h); }
    // What a reset saves: a cancel and a new setting.
    void reset(Handle &h, int delay)
    {
        del(h);
        h = set(delay);
    }
};

// Numbers spaced Step apart: the counter is moved on before each setting.
template <int Step>
struct WakeqSpaced : Wakeq {
    static constexpr const char *name = Step == 2 ? "wakeq_every_2nd" : "wakeq_every_1024th";
    Handle set(int delay)
    {
        pthread_mutex_lock(&timer_queue_mutex);
        timer_number = timer_number > INT32_MAX - Step ? 1 : timer_number + Step - 1;
        pthread_mutex_unlock(&timer_queue_mutex);
        return Wakeq::set(delay);
    }
};

struct LibeventHeap {
    static constexpr const char *name = "libevent_heap";
    using Handle = event *;
    static constexpr Handle failed = nullptr;
    event_base *base = event_base_new();
    ~LibeventHeap() { event_base_free(base); }
    Handle set(int delay) { return add(event_new(base, -1, 0, never_event, nullptr), delay); }
    void del(Handle ev)
    {
        event_del(ev);
        event_free(ev);
    }
    // event_add on a pending event moves it.
    void reset(Handle &ev, int delay) { add(ev, delay); }
    static Handle add(event *ev, int delay)
    {
        timeval tv{delay, 0};
        event_add(ev, &tv);
        return ev;
    }
};

// One duration for every timer: a list instead of the heap.
struct LibeventCommon : LibeventHeap {
    static constexpr const char *name = "libevent_common";
    const timeval *common;
    LibeventCommon()
    {
        timeval tv{3600, 0};
        common = event_base_init_common_timeout(base, &tv);
    }
    Handle set(int)
    {
        event *ev = event_new(base, -1, 0, never_event, nullptr);
        event_add(ev, common);
        return ev;
    }
};

// Events allocated once and kept on a free list, as a host that embeds
// them would: add+del alone.
struct LibeventPrealloc : LibeventHeap {
    static constexpr const char *name = "libevent_prealloc";
    std::vector<event *> all, spare;
    ~LibeventPrealloc()
    {
        for (event *ev : all)
            event_free(ev);
    }
    Handle set(int delay)
    {
        event *ev;
        if (spare.empty()) {
            ev = event_new(base, -1, 0, never_event, nullptr);
            all.push_back(ev);
        } else {
            ev = spare.back();
            spare.pop_back();
        }
        return add(ev, delay);
    }
    void del(Handle ev)
    {
        event_del(ev);
        spare.push_back(ev);
    }
};

// libuv has no allocation of its own: a caller embeds its handles.  Here
// they come from a free list, initialised once.
struct Libuv {
    static constexpr const char *name = "libuv";
    using Handle = uv_timer_t *;
    static constexpr Handle failed = nullptr;
    uv_loop_t loop;
    std::vector<uv_timer_t *> spare;
    Libuv() { uv_loop_init(&loop); }
    ~Libuv()
    {
        uv_walk(&loop, [](uv_handle_t *h, void *) { uv_close(h, [](uv_handle_t *h) { free(h); }); }, nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
    Handle set(int delay)
    {
        uv_timer_t *t;
        if (spare.empty()) {
            t = static_cast<uv_timer_t *>(malloc(sizeof *t));
            uv_timer_init(&loop, t);
        } else {
            t = spare.back();
            spare.pop_back();
        }
        uv_timer_start(t, never_uv, uint64_t(delay) * 1000, 0);
        return t;
    }
    void del(Handle t)
    {
        uv_timer_stop(t);
        spare.push_back(t);
    }
    // uv_timer_start on an active timer restarts it.
    void reset(Handle &t, int delay) { uv_timer_start(t, never_uv, uint64_t(delay) * 1000, 0); }
};

struct PosixTimers {
    static constexpr const char *name = "posix_timer";
    using Handle = timer_t;
    static inline const Handle failed = reinterpret_cast<timer_t>(-1);  // ids start at 0
    Handle set(int delay)
    {
        sigevent sev{};
        sev.sigev_notify = SIGEV_NONE;
        timer_t t;
        if (timer_create(CLOCK_REALTIME, &sev, &t) != 0)
            return failed;
        itimerspec its{{0, 0}, {delay, 0}};
        timer_settime(t, 0, &its, nullptr);
        return t;
    }
    void del(Handle t) { timer_delete(t); }
};

struct Floor {
    static constexpr const char *name = "floor";
    using Handle = void *;
    static constexpr Handle failed = nullptr;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Handle set(int)
    {
        void *record = malloc(timer_record_budget);
        benchmark::DoNotOptimize(record);
        benchmark::DoNotOptimize(time(nullptr));
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        return record;
    }
    void del(Handle record)
    {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
        free(record);
    }
};

// N pending timers of one system, set before timing starts and removed
// after it ends.
template <class System>
struct Filled {
    System sys;
    Delays delays;
    std::vector<typename System::Handle> pending;
    bool ok = true;

    Filled(size_t n, Pattern p) : delays(p)
    {
        pending.reserve(n);
        fill(n);
    }
    void fill(size_t n)
    {
        for (size_t i = 0; i < n && ok; ++i) {
            pending.push_back(sys.set(delays.next()));
            ok = pending.back() != System::failed;
        }
        if (!ok)
            pending.pop_back();
    }
    ~Filled()
    {
        for (auto h : pending)
            sys.del(h);
    }
};

// Until CLOCK_REALTIME shows `when`.
inline void sleep_until_wall(double when)
{
    double left = when - wall_seconds();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

// A row's name: family/pattern/pending/system, as bench/report.py reads it.
inline std::string name_of(const char *op, const char *pattern, int64_t n, const char *system)
{
    return std::string(op) + "/" + pattern + "/" + std::to_string(n) + "/" + system;
}

// A row timed by the benchmark itself, once.
inline void add_timed(const std::string &name, void (*fn)(benchmark::State &, size_t), size_t n)
{
    benchmark::RegisterBenchmark(name.c_str(), fn, n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Each family registers its rows; main() calls them in this order.
void add_costs();
void add_reset();
void add_dispatch();
void add_lateness_and_crowd();
void add_contention();
void add_open_loop();
void add_fill_and_memory();

} // namespace bench
