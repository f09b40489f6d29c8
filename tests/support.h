// SPDX-License-Identifier: MIT
// Helpers shared by the tests.  Each test case runs in a process of its own
// (the alarm, the signal mask and the queue are process-wide), so a case
// starts with an empty queue and timer_number at 1.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "wakeq.h"

namespace wq {

// A pending timer as a host sees it.
struct Pending {
    int32_t expire_time;
    int32_t number;
    bool operator==(const Pending &o) const
    {
        return expire_time == o.expire_time && number == o.number;
    }
};

// The queue after the head, walked under the lock.
std::vector<Pending> pending_timers();

// timer_number, read under the lock.
int32_t last_timer_number();

// What is left of the process alarm, in seconds; 0 when it is not armed.
double alarm_seconds_left();

// The wall-clock instant the pending alarm rings at, as closely as
// getitimer(2) tells it: it reports whole microseconds, rounded down, and
// the clock is read on either side of it.  So the ring comes no sooner
// than `earliest` and no later than `latest`; both are 0 when no alarm is
// pending.
struct RingWindow {
    double earliest = 0, latest = 0;
};
RingWindow pending_ring();

// Seconds on a steady clock, for measuring how long something took.
double steady_seconds();

// The wall clock, time(NULL)'s scale, to the microsecond.
double wall_seconds();

// What `v` holds once it is not 0, waited for up to two seconds; 0 if it
// never was.  A callback due at once may run before the setting has
// returned the handle or number it is to use.
template <class T>
T once_set(const std::atomic<T> &v)
{
    double until = steady_seconds() + 2;
    T got;
    while ((got = v.load()) == 0 && steady_seconds() < until)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    return got;
}

// The lateness bound: a timer runs before its due second is out, or within
// a second of its setting if it was set already due, and thread_sleep(t)
// returns within t + 1 seconds; both plus the time the alarm thread may
// wait for a processor on a loaded machine, which is this much at most.
constexpr double scheduling_slack = 0.3;

// Whether this build runs under a sanitizer (the build says so), whose
// runtime cannot run some children of a fork.
constexpr bool sanitized = WAKEQ_SANITIZED;

// Whether instrumentation (a sanitizer's, or the coverage build's counts)
// slows every lock and every call.
constexpr bool slowed = WAKEQ_SLOWED;

// The latest wall-clock instant a timer due in second `due`, set at wall
// time `set_at`, may run at.
inline double latest_ring(time_t due, double set_at)
{
    double end_of_due_second = static_cast<double>(due) + 1;
    return (end_of_due_second > set_at + 1 ? end_of_due_second : set_at + 1) + scheduling_slack;
}

// Waits until the wall clock has just turned to a new second and returns
// it, so that what follows runs early within one second.
time_t start_of_second();

bool on_alarm_thread();

// _exit(status), but exit(status) in the coverage build, so that the
// process writes its counts: a child of fork or a death test's statement
// leaves this way.
[[noreturn]] void leave(int status);

// Runs `fn` in a callback on the alarm thread and returns when it has: no
// dispatch runs meanwhile, so timers due at once stay in the queue there.
void run_on_alarm_thread(const std::function<void()> &fn);

// A record of callbacks that ran: which, in which second, on which thread.
class Log {
public:
    struct Entry {
        int id;
        time_t second;     // CLOCK_REALTIME's second when it ran
        time_t time_shown;  // what time(NULL) showed then: the contract's clock
        double wall;       // when it ran, to the microsecond
        bool on_alarm_thread;
    };

    // Sets a timer whose callback records `id`: after `delay`, or in
    // `second` of time(NULL) (thread_settimerat64).
    int32_t set(int id, int32_t delay);
    int64_t set_at(int id, int64_t second);
    void add(int id);
    // Waits until n entries are in, for at most `seconds`.
    bool wait_for(size_t n, double seconds);
    std::vector<Entry> entries();
    std::vector<int> ids();

private:
    struct Mark {
        Log *log;
        int id;
    };
    static void record(void *mark);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    std::deque<Mark> marks_;  // stable addresses for the callbacks' arg
};

} // namespace wq
