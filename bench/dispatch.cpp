// SPDX-License-Identifier: MIT
// Timers due together: callbacks per second from the moment each system's
// dispatch begins (the due instant, or the loop's entry with everything
// due) to the last callback; and thread_settimer's latency from another
// thread while 1,000,000 are dispatched.
#include "systems.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <semaphore.h>
#include <thread>

namespace bench {
namespace {

// ---- Dispatch: timers due in the same second --------------------------

// Each system's dispatch is timed from the moment it begins to its last
// callback: the instant the timers fall due for libwakeq, whose alarm
// rings then, and for the event loops the entry into the loop, made once
// every timer is due.
struct Run {
    size_t n;
    size_t count = 0;
    double begun = 0, last = 0;  // wall clock, seconds
    sem_t done;
    explicit Run(size_t n) : n(n) { sem_init(&done, 0, 0); }
    ~Run() { sem_destroy(&done); }
    void called()
    {
        if (++count == n) {
            last = wall_seconds();
            sem_post(&done);
        }
    }
    double seconds() const { return last - begun; }
};

// Far enough ahead to set them all first: a setting takes well under 1 µs,
// so a second of lead for every 300,000 timers leaves room to spare.
std::chrono::seconds lead_time(size_t n)
{
    return std::chrono::seconds(2 + n / 300000);
}

void report(benchmark::State &state, const Run &run)
{
    state.SetIterationTime(run.seconds());
    state.counters["callbacks_per_s"] = static_cast<double>(run.n) / run.seconds();
}

void run_called(void *r)
{
    static_cast<Run *>(r)->called();
}

// Retries when the second turns during the call, as the library may then
// have read either one.
void set_due(time_t due, Run *run)
{
    for (;;) {
        time_t before = time(nullptr);
        int32_t number = thread_settimer(static_cast<int32_t>(due - before), run_called, run);
        if (time(nullptr) == before)
            return;
        thread_deletetimer(number);
    }
}

// Sets run.n timers due together and returns their second.
time_t set_all_due(Run &run)
{
    time_t due = time(nullptr) + lead_time(run.n).count();
    for (size_t i = 0; i < run.n; ++i)
        set_due(due, &run);
    return due;
}

void bm_dispatch_wakeq(benchmark::State &state, size_t n)
{
    for (auto _ : state) {
        Run run(n);
        run.begun = static_cast<double>(set_all_due(run));
        while (sem_wait(&run.done) != 0) {}
        report(state, run);
    }
}

// Every event is given what is left until one shared instant.
void bm_dispatch_libevent(benchmark::State &state, size_t n)
{
    for (auto _ : state) {
        event_base *base = event_base_new();
        Run run(n);
        std::vector<event *> events(n);
        double due = wall_seconds() + static_cast<double>(lead_time(n).count());
        for (event *&ev : events) {
            ev = event_new(base, -1, 0, [](evutil_socket_t, short, void *r) { run_called(r); }, &run);
            auto left = static_cast<int64_t>((due - wall_seconds()) * 1e6);
            timeval tv{left / 1000000, left % 1000000};
            event_add(ev, &tv);
        }
        sleep_until_wall(due + 0.01);
        run.begun = wall_seconds();
        while (run.count < n)
            event_base_loop(base, EVLOOP_ONCE);
        report(state, run);
        for (event *ev : events)
            event_free(ev);
        event_base_free(base);
    }
}

// libuv measures timeouts from the loop's cached time, so one timeout
// makes them all due at one instant.
void bm_dispatch_libuv(benchmark::State &state, size_t n)
{
    for (auto _ : state) {
        uv_loop_t loop;
        uv_loop_init(&loop);
        Run run(n);
        std::vector<uv_timer_t> timers(n);
        uint64_t timeout = std::chrono::milliseconds(lead_time(n)).count();
        double due = wall_seconds() + static_cast<double>(timeout) / 1e3;
        for (uv_timer_t &t : timers) {
            uv_timer_init(&loop, &t);
            uv_handle_set_data(reinterpret_cast<uv_handle_t *>(&t), &run);
            uv_timer_start(&t, [](uv_timer_t *t) { run_called(uv_handle_get_data(reinterpret_cast<uv_handle_t *>(t))); },
                           timeout, 0);
        }
        sleep_until_wall(due + 0.01);
        run.begun = wall_seconds();
        uv_run(&loop, UV_RUN_DEFAULT);
        report(state, run);
        for (uv_timer_t &t : timers)
            uv_close(reinterpret_cast<uv_handle_t *>(&t), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
    }
}

// How long thread_settimer() takes on another thread while the alarm
// thread runs 1,000,000 callbacks: the two share the one lock.
void bm_settime_during_dispatch(benchmark::State &state, size_t n)
{
    for (auto _ : state) {
        Run run(n);
        time_t due = set_all_due(run);
        std::vector<double> took;
        took.reserve(1 << 22);
        sleep_until_wall(static_cast<double>(due) - 0.01);
        while (sem_trywait(&run.done) != 0) {
            double start = wall_seconds();
            int32_t number = thread_settimer(3600, never, nullptr);
            took.push_back(wall_seconds() - start);
            thread_deletetimer(number);
        }
        std::sort(took.begin(), took.end());
        state.SetIterationTime(run.last - static_cast<double>(due));
        state.counters["median_us"] = percentile(took, 0.5) * 1e6;
        state.counters["p99_us"] = percentile(took, 0.99) * 1e6;
        state.counters["p999_us"] = percentile(took, 0.999) * 1e6;
        state.counters["max_us"] = took.back() * 1e6;
        state.counters["settings"] = static_cast<double>(took.size());
    }
}

void add_dispatch(const char *system, void (*fn)(benchmark::State &, size_t), int64_t n)
{
    benchmark::RegisterBenchmark(name_of("dispatch", "shared", n, system).c_str(), fn, static_cast<size_t>(n))
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

} // namespace

void add_dispatch()
{
    for (int64_t n : {10000, 1000000}) {
        add_dispatch("wakeq", bm_dispatch_wakeq, n);
        add_dispatch("libevent_heap", bm_dispatch_libevent, n);
        add_dispatch("libuv", bm_dispatch_libuv, n);
    }
    add_timed(name_of("settime_during_dispatch", "shared", 1000000, "wakeq"), bm_settime_during_dispatch, 1000000);
}

} // namespace bench
