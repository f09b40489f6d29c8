// SPDX-License-Identifier: MIT
// The cost of a periodic run: 100,000 timers of period 1 s, all due in the
// same second, and the processor time the process spends per run, over a
// few seconds after the first (which warms up), from which runs a second
// of dispatch follow.  The process does nothing else meanwhile, so this is
// each system's whole work: its dispatch, the callback, the re-arm.  (A
// wall-clock time from the first run to the last would count the idle
// spread of the peers' deadlines, which each event's own addition sets.)
// libwakeq's periodic timers re-arm in the dispatch; against them,
// libwakeq's one-shot timers set again from their callbacks, libuv's timers
// with a repeat, and libevent's EV_PERSIST events, on one thread each.
// Rounds are interleaved, system by system; the report gives the best
// and the median round with the range over all.
// usage: periodic [ROUNDS]
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <event2/event.h>
#include <string>
#include <uv.h>
#include <vector>

#include "measure.h"
#include "wakeq.h"

namespace {

constexpr int timers = 100000;
constexpr int seconds_each = 3;  // batches timed per round, after the first

double cpu_s()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One round: the processor time of the runs after the first second's.
struct Batches {
    long runs = 0;
    double from = 0, to = 0;
    void ran()
    {
        ++runs;
        if (runs == timers)
            from = cpu_s();
        else if (runs == long{timers} * (1 + seconds_each))
            to = cpu_s();
    }
    bool done() const { return runs >= long{timers} * (1 + seconds_each); }
    double best() const { return (to - from) / (double{timers} * seconds_each) * 1e9; }  // ns a run
};

Batches *batches;

void wakeq_periodic_run(void *)
{
    batches->ran();
}

double run_wakeq_periodic()
{
    Batches b;
    batches = &b;
    std::vector<int64_t> handles(timers);
    for (int64_t &h : handles)
        h = thread_setperiodic64(1, 1, wakeq_periodic_run, nullptr);
    while (!b.done())
        thread_sleep(1);
    for (int64_t h : handles)
        thread_canceltimer64(h);
    return b.best();
}

bool stop_one_shots;

void wakeq_one_shot_run(void *)
{
    batches->ran();
    if (!stop_one_shots)
        thread_settimer(1, wakeq_one_shot_run, nullptr);
}

double run_wakeq_one_shot()
{
    Batches b;
    batches = &b;
    stop_one_shots = false;
    for (int i = 0; i < timers; ++i)
        thread_settimer(1, wakeq_one_shot_run, nullptr);
    while (!b.done())
        thread_sleep(1);
    stop_one_shots = true;
    thread_sleep(2);
    return b.best();
}

void uv_run_cb(uv_timer_t *)
{
    batches->ran();
    if (batches->done())
        uv_stop(uv_default_loop());
}

double run_libuv()
{
    Batches b;
    batches = &b;
    uv_loop_t *loop = uv_default_loop();
    std::vector<uv_timer_t> t(timers);
    for (uv_timer_t &u : t) {
        uv_timer_init(loop, &u);
        uv_timer_start(&u, uv_run_cb, 1000, 1000);
    }
    uv_run(loop, UV_RUN_DEFAULT);
    for (uv_timer_t &u : t)
        uv_close(reinterpret_cast<uv_handle_t *>(&u), nullptr);
    uv_run(loop, UV_RUN_DEFAULT);
    return b.best();
}

event_base *base;

void libevent_run(evutil_socket_t, short, void *)
{
    batches->ran();
    if (batches->done())
        event_base_loopbreak(base);
}

double run_libevent()
{
    Batches b;
    batches = &b;
    base = event_base_new();
    std::vector<event *> e(timers);
    timeval second = {1, 0};
    for (event *&ev : e) {
        ev = event_new(base, -1, EV_PERSIST, libevent_run, nullptr);
        event_add(ev, &second);
    }
    event_base_dispatch(base);
    for (event *ev : e)
        event_free(ev);
    event_base_free(base);
    return b.best();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct System {
    const char *name;
    double (*run)();
    std::vector<double> best;
};

} // namespace

int main(int argc, char **argv)
{
    block_sigalrm();
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    System systems[] = {{"wakeq periodic", run_wakeq_periodic, {}},
                        {"wakeq one-shot set again from its callback", run_wakeq_one_shot, {}},
                        {"libuv timer with repeat", run_libuv, {}},
                        {"libevent EV_PERSIST", run_libevent, {}}};
    for (int r = 0; r < rounds; ++r)
        for (System &s : systems) {
            s.best.push_back(s.run());
            fprintf(stderr, "round %d: %s %.0f ns a run\n", r + 1, s.name, s.best.back());
        }
    printf("| %d timers of period 1 s, one thread | processor time a run, best / median (range), %d rounds; lower is "
           "better | runs a second of dispatch, best | its time a run over wakeq periodic's, in the same round, "
           "best / median (range); above 1, wakeq periodic is faster |\n",
           timers, rounds);
    printf("|---|---|---|---|\n");
    for (System &s : systems) {
        std::vector<double> ratio;
        for (size_t i = 0; i < s.best.size(); ++i)
            ratio.push_back(s.best[i] / systems[0].best[i]);
        double lo = *std::min_element(s.best.begin(), s.best.end());
        printf("| %s | %.0f / %.0f (%.0f-%.0f) ns | %.2f M | %.2f / %.2f (%.2f-%.2f) |\n", s.name, lo, median(s.best), lo,
               *std::max_element(s.best.begin(), s.best.end()), 1e3 / lo, *std::max_element(ratio.begin(), ratio.end()),
               median(ratio), *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
    }
    return 0;
}
