// SPDX-License-Identifier: MIT
// wakeq.hpp's durations where time(NULL) turns late.  This host defines
// time() itself: it shows CLOCK_REALTIME's second only lag_ms after that
// second began, as a kernel tick does but longer, so that a call made in
// the lag cannot miss it however loaded the machine; and, once armed, it
// ends the lag of a second right after the next read, as a turn that falls
// between two reads would.  Each case makes its call 1 ms into a second.
//   timer: the library reads time() again after wakeq.hpp did, past the
//     turn, and would make the timer a second later than it needs to be;
//     it must be due in the first second that starts 1.5 s after the call.
//   sleep: a sleep has no handle to move back, so sleep_for must wait out
//     the lag before it counts; it returns no sooner than 1.5 s after its
//     call, nor later than 2.5 s plus the slack.
// A try whose call missed the lag (a slowed host) is made again in the next
// second, a few times at most: none passes without having reached its case.
// usage: cpp_turn_host timer|sleep.  Exits 0 when all holds.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "wakeq.hpp"
#include "host.h"

using namespace std::chrono_literals;

namespace {

constexpr long lag_ms = 50;
constexpr double slack = 0.3;
std::atomic<bool> end_lag_at_next_read{false};
std::atomic<time_t> lag_ended_in{0};

double wall_now()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double steady_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Returns 1 ms into the next second.
time_t into_next_second()
{
    time_t second = static_cast<time_t>(wall_now()) + 1;
    while (wall_now() < static_cast<double>(second) + 0.001) {}
    return second;
}

int fail(const char *what)
{
    fprintf(stderr, "cpp turn host: %s\n", what);
    return 1;
}

std::atomic<double> ran_at{0};

// Whether the lag of `second` was ended by a read in its window, as armed:
// a host slowed past the window's end reads a clock that has turned
// already, and that try reached nothing.
bool reached(time_t second)
{
    return !end_lag_at_next_read.exchange(false) && lag_ended_in == second;
}

constexpr int tries = 5;

int timer_case()
{
    for (int i = 0; i < tries; ++i) {
        time_t second = into_next_second();
        end_lag_at_next_read = true;
        double called = wall_now();
        ran_at = 0;
        wakeq::timer t(1500ms, [] { ran_at = wall_now(); });
        if (!reached(second))
            continue;
        if (time(nullptr) != second)
            return fail("the host's clock did not turn as armed");
        if (thread_timerdue64(t.handle()) != second + 2)
            return fail("the timer is not due in the first second that starts 1.5 s after the call");
        while (ran_at == 0 && steady_now() < called + 4) {}
        double took = ran_at - called;
        if (took < 1.5 || took > 2.5 + slack)
            return fail("the timer did not run between 1.5 s and 2.5 s after the call");
        return 0;
    }
    return fail("no try made its call within the lag");
}

int sleep_case()
{
    for (int i = 0; i < tries; ++i) {
        time_t second = into_next_second();
        end_lag_at_next_read = true;
        double called = steady_now();
        wakeq::sleep_for(1500ms);
        double took = steady_now() - called;
        if (!reached(second))
            continue;
        if (took < 1.5 || took > 2.5 + slack)
            return fail("the sleep did not end between 1.5 s and 2.5 s after the call");
        return 0;
    }
    return fail("no try made its call within the lag");
}

} // namespace

extern "C" time_t time(time_t *out)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t shown = now.tv_sec;
    if (now.tv_nsec < lag_ms * 1000000 && lag_ended_in.load() != now.tv_sec) {
        if (end_lag_at_next_read.exchange(false))
            lag_ended_in = now.tv_sec;
        shown = now.tv_sec - 1;
    }
    if (out)
        *out = shown;
    return shown;
}

int main(int argc, char **argv)
{
    block_sigalrm();
    if (argc == 2 && strcmp(argv[1], "timer") == 0)
        return timer_case();
    if (argc == 2 && strcmp(argv[1], "sleep") == 0)
        return sleep_case();
    fprintf(stderr, "usage: cpp_turn_host timer|sleep\n");
    return 2;
}
