// SPDX-License-Identifier: MIT
// How late timers end.  One timer at a time, due at the start of the next
// second: how late its callback runs, and how long after CLOCK_REALTIME
// time() turns to the new second (time_lag).  A crowd of 0, 8 and 64
// threads setting and deleting while timers and sleeps fall due: how late
// each ends after its second begins, when time() turned, and the pairs
// made.
#include "systems.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <semaphore.h>
#include <thread>
#include <type_traits>

namespace bench {
namespace {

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

} // namespace

void add_lateness_and_crowd()
{
    const size_t samples = 15;
    add_timed(name_of("lateness", "single", samples, "wakeq"), bm_lateness_wakeq, samples);
    add_timed(name_of("lateness", "single", samples, "libevent_heap"), bm_lateness_libevent, samples);
    add_timed(name_of("lateness", "single", samples, "libuv"), bm_lateness_libuv, samples);
    benchmark::RegisterBenchmark(name_of("lateness", "single", 5, "time_lag").c_str(), bm_time_lag)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    for (size_t setters : {0, 8, 64}) {
        add_timed(name_of("crowd", "random", 100000, "wakeq") + "/" + std::to_string(setters), bm_crowd<Wakeq>, setters);
        add_timed(name_of("crowd", "random", 100000, "libevent_heap") + "/" + std::to_string(setters),
                  bm_crowd<LibeventHeap>, setters);
        add_timed(name_of("crowd", "random", 100000, "libuv") + "/" + std::to_string(setters), bm_crowd<Libuv>, setters);
    }
}

} // namespace bench
