// Helpers shared by the tests.  Each test case runs in a process of its own
// (the alarm, the signal mask and the queue are process-wide), so a case
// starts with an empty queue and timer_number at 1.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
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

// Seconds on a steady clock, for measuring how long something took.
double steady_seconds();

// Waits until the wall clock has just turned to a new second and returns
// it, so that what follows runs early within one second.
time_t start_of_second();

bool on_alarm_thread();

// A record of callbacks that ran: which, in which second, on which thread.
class Log {
public:
    struct Entry {
        int id;
        time_t second;
        bool on_alarm_thread;
    };

    // Sets a timer whose callback records `id`.
    int32_t set(int id, int32_t delay);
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
