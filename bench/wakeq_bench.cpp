// SPDX-License-Identifier: MIT
// libwakeq against its peers, in one process, side by side:
//
//   set_delete, set, delete   at 1 .. 1,000,000 pending timers (and
//                             10,000,000 for set_delete and delete), with random
//                             delays over an hour, one shared delay, and
//                             delays over two hours starting 28 hours ahead;
//                             delete also with numbers spaced 2 and 1,024
//   dispatch                  timers due together, callbacks per second,
//                             timed from the moment each system's dispatch
//                             begins (the due instant, or the loop's entry
//                             with everything due) to the last callback
//   contention                1, 2, 4, 8, 16 threads doing set+delete at
//                             100,000 pending: total pairs per second, and
//                             the fewest of a thread against the most
//   reset                     moving a pending timer to a new delay, against
//                             a cancel and a new setting
//   crowd                     64 threads setting and deleting while timers
//                             and sleeps fall due: how late they end, from
//                             the instant time() turns, and pairs a second
//   fill                      the slowest single setting during a fill
//   settime_during_dispatch   thread_settimer's latency from another thread
//                             while 1,000,000 timers are dispatched
//   memory                    heap bytes per pending timer, steady and at
//                             the peak of a resize
//   lateness                  one timer at a time, due at the start of the
//                             next second: how late its callback runs; and
//                             time_lag, how long after CLOCK_REALTIME
//                             time() turns to the new second
//
// Peers: libevent with pthreads locking (event_new+add+del+free, which
// allocates as libwakeq does; add+del of events allocated beforehand; a
// common timeout for the shared delay), libuv (single-threaded, handles
// owned by the caller), POSIX timers (as many as the kernel allows), and a
// floor of what no design of this contract can avoid: malloc/free of a
// record, a read of time(), and two mutex round trips per set and delete.
#include <benchmark/benchmark.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <numeric>
#include <optional>
#include <random>
#include <semaphore.h>
#include <string>
#include <thread>
#include <type_traits>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "measure.h"
#include "record_size.h"
#include "wakeq.h"

namespace {

enum class Pattern { random, shared, far };

const char *pattern_name(Pattern p)
{
    const char *names[] = {"random", "shared", "far"};
    return names[static_cast<int>(p)];
}

int delay_of(Pattern p, std::mt19937 &rng)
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

void never(void *) { abort(); }


void never_event(evutil_socket_t, short, void *) { abort(); }
void never_uv(uv_timer_t *) { abort(); }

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
    Handle set(int delay)
    {
        event *ev = event_new(base, -1, 0, never_event, nullptr);
        timeval tv{delay, 0};
        event_add(ev, &tv);
        return ev;
    }
    void del(Handle ev)
    {
        event_del(ev);
        event_free(ev);
    }
    // event_add on a pending event moves it.
    void reset(Handle &ev, int delay)
    {
        timeval tv{delay, 0};
        event_add(ev, &tv);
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
        timeval tv{delay, 0};
        event_add(ev, &tv);
        return ev;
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

void sleep_until_wall(double when)
{
    double left = when - wall_seconds();
    if (left > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(left));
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

// ---- Lateness: one timer at a time -------------------------------------

// Each system runs one timer at a time, due at the start of the next second
// of CLOCK_REALTIME, and each callback sets the next: how late each runs,
// from the start of its second.
struct Lateness {
    size_t samples;
    std::vector<double> late;  // seconds
    sem_t done;
    explicit Lateness(size_t samples) : samples(samples) { sem_init(&done, 0, 0); }
    ~Lateness() { sem_destroy(&done); }
    // Records a callback that ran for second `due`; whether to go on.
    bool ran(double due)
    {
        late.push_back(wall_seconds() - due);
        if (late.size() < samples)
            return true;
        sem_post(&done);
        return false;
    }
    void report(benchmark::State &state)
    {
        std::sort(late.begin(), late.end());
        state.SetIterationTime(static_cast<double>(samples));
        state.counters["median_ms"] = percentile(late, 0.5) * 1e3;
        state.counters["p99_ms"] = percentile(late, 0.99) * 1e3;
        state.counters["max_ms"] = late.back() * 1e3;
    }
};

double next_second()
{
    return std::floor(wall_seconds()) + 1;
}

// Adds `ev` to ring at the start of the next second, and returns it.
double add_for_next_second(event *ev)
{
    double due = next_second();
    auto left = static_cast<int64_t>(std::ceil((due - wall_seconds()) * 1e6));
    timeval tv{left / 1000000, left % 1000000};
    event_add(ev, &tv);
    return due;
}

// Starts `timer` to ring at the start of the next second, and returns it.
// libuv counts in milliseconds from its cached loop time, which it updates
// before running timers.
double start_for_next_second(uv_timer_t *timer, uv_timer_cb ring)
{
    double due = next_second();
    uv_update_time(timer->loop);
    auto left = static_cast<uint64_t>(std::ceil((due - wall_seconds()) * 1e3));
    uv_timer_start(timer, ring, left, 0);
    return due;
}

// time(NULL) is libwakeq's clock: its due second is what time(NULL) shows
// plus one.
void bm_lateness_wakeq(benchmark::State &state, size_t samples)
{
    for (auto _ : state) {
        Lateness run(samples);
        struct Chain {
            static void ring(void *r)
            {
                auto *run = static_cast<Lateness *>(r);
                if (run->ran(static_cast<double>(time(nullptr))))
                    thread_settimer(1, ring, run);
            }
        };
        thread_settimer(1, Chain::ring, &run);
        while (sem_wait(&run.done) != 0) {}
        run.report(state);
    }
}

void bm_lateness_libevent(benchmark::State &state, size_t samples)
{
    for (auto _ : state) {
        Lateness run(samples);
        event_base *base = event_base_new();
        struct Chain {
            Lateness *run;
            event *ev;
            double due;
            void add() { due = add_for_next_second(ev); }
            static void ring(evutil_socket_t, short, void *c)
            {
                auto *chain = static_cast<Chain *>(c);
                if (chain->run->ran(chain->due))
                    chain->add();
            }
        } chain{&run, nullptr, 0};
        chain.ev = event_new(base, -1, 0, Chain::ring, &chain);
        chain.add();
        event_base_dispatch(base);
        run.report(state);
        event_free(chain.ev);
        event_base_free(base);
    }
}

void bm_lateness_libuv(benchmark::State &state, size_t samples)
{
    for (auto _ : state) {
        Lateness run(samples);
        uv_loop_t loop;
        uv_loop_init(&loop);
        struct Chain {
            Lateness *run;
            uv_timer_t timer;
            double due;
            void start() { due = start_for_next_second(&timer, ring); }
            static void ring(uv_timer_t *t)
            {
                auto *chain = static_cast<Chain *>(uv_handle_get_data(reinterpret_cast<uv_handle_t *>(t)));
                if (chain->run->ran(chain->due))
                    chain->start();
            }
        } chain{&run, {}, 0};
        uv_timer_init(&loop, &chain.timer);
        uv_handle_set_data(reinterpret_cast<uv_handle_t *>(&chain.timer), &chain);
        chain.start();
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_close(reinterpret_cast<uv_handle_t *>(&chain.timer), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        run.report(state);
    }
}

// How long after CLOCK_REALTIME begins a second time(NULL) shows it: the
// part of libwakeq's lateness that its clock sets.
void bm_time_lag(benchmark::State &state)
{
    for (auto _ : state) {
        std::vector<double> lags;
        for (int i = 0; i < 5; ++i) {
            time_t second = time(nullptr) + 1;
            sleep_until_wall(static_cast<double>(second) - 0.002);
            while (wall_seconds() < static_cast<double>(second)) {}
            while (time(nullptr) < second) {}
            lags.push_back(wall_seconds() - static_cast<double>(second));
        }
        std::sort(lags.begin(), lags.end());
        state.SetIterationTime(5);
        state.counters["median_ms"] = percentile(lags, 0.5) * 1e3;
        state.counters["p99_ms"] = lags.back() * 1e3;
        state.counters["max_ms"] = lags.back() * 1e3;
    }
}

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

// ---- A crowd: many threads on one queue while timers fall due --------

double steady_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How late things end after the second they were due in begins, by
// CLOCK_REALTIME, each kind written by one thread.
struct Late {
    std::vector<double> timers, sleeps, kernel, turn;
};

// A thread that sleeps on the kernel's clock to the start of each second:
// what the crowd does to any thread's wake-up, whatever the system.  It
// then looks at time(NULL) every 50 µs until it shows the second, which is
// as soon as libwakeq's contract lets a timer run.
void kernel_sleeper(const std::atomic<bool> &stop, Late &late)
{
    while (!stop.load()) {
        double due = next_second();
        timespec at{static_cast<time_t>(due), 0}, poll{0, 50000};
        while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) != 0) {}
        late.kernel.push_back(wall_seconds() - due);
        while (static_cast<double>(time(nullptr)) < due)
            nanosleep(&poll, nullptr);
        late.turn.push_back(wall_seconds() - due);
    }
}

// Each system's one-second timers, one set from the last one's callback,
// begun by the constructor and ended by stop().  libwakeq's also runs a
// thread that calls thread_sleep(1) over and over.
template <class System>
struct Ringer;

template <>
struct Ringer<Wakeq> {
    Late &late;
    const std::atomic<bool> &stopping;
    sem_t done;
    time_t due;
    std::thread sleeper;

    Ringer(Filled<Wakeq> &, Late &l, const std::atomic<bool> &s) : late(l), stopping(s)
    {
        sem_init(&done, 0, 0);
        due = time(nullptr) + 1;
        thread_settimer(1, ring, this);
        sleeper = std::thread([this] {
            while (!stopping.load()) {
                time_t at = time(nullptr) + 1;
                thread_sleep(1);
                late.sleeps.push_back(wall_seconds() - static_cast<double>(at));
            }
        });
    }
    static void ring(void *r)
    {
        auto *self = static_cast<Ringer *>(r);
        self->late.timers.push_back(wall_seconds() - static_cast<double>(self->due));
        if (self->stopping.load()) {
            sem_post(&self->done);
            return;
        }
        self->due = time(nullptr) + 1;
        thread_settimer(1, ring, self);
    }
    void stop()
    {
        sleeper.join();
        while (sem_wait(&done) != 0) {}
        sem_destroy(&done);
    }
};

// libevent's loop runs in a thread of its own on the setters' base, as a
// host's would.
template <>
struct Ringer<LibeventHeap> {
    Late &late;
    event_base *base;
    event *ev;
    double due = 0;
    std::thread loop;

    Ringer(Filled<LibeventHeap> &f, Late &l, const std::atomic<bool> &) : late(l), base(f.sys.base)
    {
        ev = event_new(base, -1, 0, ring, this);
        add();
        loop = std::thread([this] { event_base_loop(base, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    void add() { due = add_for_next_second(ev); }
    static void ring(evutil_socket_t, short, void *r)
    {
        auto *self = static_cast<Ringer *>(r);
        self->late.timers.push_back(wall_seconds() - self->due);
        self->add();
    }
    void stop()
    {
        event_base_loopbreak(base);
        loop.join();
        event_free(ev);
    }
};

// libuv's loops are not shared: the ringer's loop and each setter's own
// are apart, the ideal of no sharing at all.
template <>
struct Ringer<Libuv> {
    Late &late;
    const std::atomic<bool> &stopping;
    uv_loop_t uv;
    uv_timer_t timer;
    double due = 0;
    std::thread loop;

    Ringer(Filled<Libuv> &, Late &l, const std::atomic<bool> &s) : late(l), stopping(s)
    {
        uv_loop_init(&uv);
        uv_timer_init(&uv, &timer);
        uv_handle_set_data(reinterpret_cast<uv_handle_t *>(&timer), this);
        start();
        loop = std::thread([this] { uv_run(&uv, UV_RUN_DEFAULT); });
    }
    void start() { due = start_for_next_second(&timer, ring); }
    static void ring(uv_timer_t *t)
    {
        auto *self = static_cast<Ringer *>(uv_handle_get_data(reinterpret_cast<uv_handle_t *>(t)));
        self->late.timers.push_back(wall_seconds() - self->due);
        if (!self->stopping.load())
            self->start();
    }
    void stop()
    {
        loop.join();
        uv_close(reinterpret_cast<uv_handle_t *>(&timer), nullptr);
        uv_run(&uv, UV_RUN_DEFAULT);
        uv_loop_close(&uv);
    }
};

// A setter's pairs: on the shared system, or, for libuv, on a loop of its
// own with its share of the pending timers.
template <class System>
long set_and_delete(Filled<System> &shared, size_t setters, unsigned seed, const std::atomic<bool> &stop)
{
    std::optional<Filled<System>> own;
    if constexpr (std::is_same_v<System, Libuv>)
        own.emplace(100000 / setters, Pattern::random);
    System &sys = own ? own->sys : shared.sys;
    std::mt19937 rng(seed);
    long made = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        sys.del(sys.set(delay_of(Pattern::random, rng)));
        ++made;
    }
    return made;
}

void report_late(benchmark::State &state, const char *what, std::vector<double> late)
{
    if (late.empty())
        return;
    std::sort(late.begin(), late.end());
    state.counters[std::string(what) + "_median_ms"] = percentile(late, 0.5) * 1e3;
    state.counters[std::string(what) + "_max_ms"] = late.back() * 1e3;
}

// `setters` threads do set+delete at 100,000 pending for five seconds on
// one System, while its one-second timers ring (and, for libwakeq, a
// thread sleeps a second at a time) and a thread sleeps on the kernel's
// clock: how late each ends after its second begins (and when time(NULL)
// turned), and the pairs made,
// with the fewest a setter made over the most.  run.sh runs it on all
// processors and again held to two (taskset).
template <class System>
void bm_crowd(benchmark::State &state, size_t setters)
{
    Filled<System> f(std::is_same_v<System, Libuv> ? 0 : 100000, Pattern::random);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        Late late;
        std::vector<long> made(setters);
        std::vector<std::thread> workers;
        for (size_t i = 0; i < setters; ++i)
            workers.emplace_back([&, i] { made[i] = set_and_delete(f, setters, static_cast<unsigned>(i), stop); });
        std::thread kernel([&] { kernel_sleeper(stop, late); });
        Ringer<System> ringer(f, late, stop);

        double start = steady_now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        stop = true;
        for (std::thread &w : workers)
            w.join();
        kernel.join();
        ringer.stop();
        double seconds = steady_now() - start;

        state.SetIterationTime(seconds);
        long pairs = std::accumulate(made.begin(), made.end(), 0L);
        state.counters["pairs_per_s"] = static_cast<double>(pairs) / seconds;
        if (setters) {
            auto [fewest, most] = std::minmax_element(made.begin(), made.end());
            state.counters["min_over_max"] = *most ? static_cast<double>(*fewest) / static_cast<double>(*most) : 0;
        }
        report_late(state, "timer", late.timers);
        report_late(state, "sleep", late.sleeps);
        report_late(state, "kernel", late.kernel);
        report_late(state, "turn", late.turn);
    }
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

// Pending timers moved to a new due second, one after another.
template <class System>
void bm_reset(benchmark::State &state, size_t n)
{
    Filled<System> f(n, Pattern::random);
    size_t next = 0;
    for (auto _ : state) {
        f.sys.reset(f.pending[next], f.delays.next());
        next = next + 1 == n ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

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

// ---- Registration: peers side by side --------------------------------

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

std::string name_of(const char *op, const char *pattern, int64_t n, const char *system)
{
    return std::string(op) + "/" + pattern + "/" + std::to_string(n) + "/" + system;
}

template <class System>
void add_reset(int64_t n)
{
    benchmark::RegisterBenchmark(name_of("reset", "random", n, System::name).c_str(), bm_reset<System>,
                                 static_cast<size_t>(n));
}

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

void add_dispatch(const char *system, void (*fn)(benchmark::State &, size_t), int64_t n)
{
    benchmark::RegisterBenchmark(name_of("dispatch", "shared", n, system).c_str(), fn, static_cast<size_t>(n))
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

template <class System>
void add_memory(int64_t n)
{
    benchmark::RegisterBenchmark(name_of("memory", "random", n, System::name).c_str(), bm_memory<System>,
                                 static_cast<size_t>(n))
        ->Iterations(1)->Unit(benchmark::kMillisecond);
}

template <class System>
void add_contention(int64_t n, int threads)
{
    benchmark::RegisterBenchmark((name_of("contention", "random", n, System::name) + "/" + std::to_string(threads)).c_str(),
                                 bm_contention<System>, static_cast<size_t>(n), threads)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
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

void add_timed(const std::string &name, void (*fn)(benchmark::State &, size_t), size_t n)
{
    benchmark::RegisterBenchmark(name.c_str(), fn, n)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void register_all()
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
    for (int64_t n : {100, 1000000, 10000000}) {
        add_reset<Wakeq>(n);
        add_reset<WakeqCancel>(n);
        add_reset<LibeventHeap>(n);
        add_reset<Libuv>(n);
    }
    for (int64_t n : {1000000, 10000000}) {
        add<WakeqSpaced<2>>(Op::del, Pattern::random, n);
        add<WakeqSpaced<1024>>(Op::del, Pattern::random, n);
    }
    for (int64_t n : {10000, 1000000}) {
        add_dispatch("wakeq", bm_dispatch_wakeq, n);
        add_dispatch("libevent_heap", bm_dispatch_libevent, n);
        add_dispatch("libuv", bm_dispatch_libuv, n);
    }
    add_timed(name_of("settime_during_dispatch", "shared", 1000000, "wakeq"), bm_settime_during_dispatch, 1000000);
    const size_t samples = 15;
    add_timed(name_of("lateness", "single", samples, "wakeq"), bm_lateness_wakeq, samples);
    add_timed(name_of("lateness", "single", samples, "libevent_heap"), bm_lateness_libevent, samples);
    add_timed(name_of("lateness", "single", samples, "libuv"), bm_lateness_libuv, samples);
    benchmark::RegisterBenchmark(name_of("lateness", "single", 5, "time_lag").c_str(), bm_time_lag)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (int threads : {1, 2, 4, 8, 16}) {
        add_contention<Wakeq>(100000, threads);
        add_contention<LibeventHeap>(100000, threads);
        add_contention<Floor>(100000, threads);
    }
    for (size_t setters : {0, 8, 64}) {
        add_timed(name_of("crowd", "random", 100000, "wakeq") + "/" + std::to_string(setters), bm_crowd<Wakeq>, setters);
        add_timed(name_of("crowd", "random", 100000, "libevent_heap") + "/" + std::to_string(setters),
                  bm_crowd<LibeventHeap>, setters);
        add_timed(name_of("crowd", "random", 100000, "libuv") + "/" + std::to_string(setters), bm_crowd<Libuv>, setters);
    }
    add_timed(name_of("fill", "random", 10000000, "wakeq"), bm_fill, 10000000);
    add_memory<Wakeq>(1000000);
    add_memory<LibeventHeap>(1000000);
    add_memory<Libuv>(1000000);
}

} // namespace

int main(int argc, char **argv)
{
    block_sigalrm();
    evthread_use_pthreads();

    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
