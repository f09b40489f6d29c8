// SPDX-License-Identifier: MIT
#include "support.h"

#include <chrono>
#include <cstdlib>
#include <semaphore.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace wq {

std::vector<Pending> pending_timers()
{
    std::vector<Pending> out;
    pthread_mutex_lock(&timer_queue_mutex);
    // The walk starts behind the head node, which is not reported, and holds the mutex throughout
    // so that no node is unlinked under it.
    for (const timer_queue_t *t = timer_queue->next; t; t = t->next)
        out.push_back({t->expire_time, t->number});
    pthread_mutex_unlock(&timer_queue_mutex);
    return out;
}

int32_t last_timer_number()
{
    pthread_mutex_lock(&timer_queue_mutex);
    int32_t n = timer_number;
    pthread_mutex_unlock(&timer_queue_mutex);
    return n;
}

double alarm_seconds_left()
{
    itimerval v;
    getitimer(ITIMER_REAL, &v);
    // Zero means no alarm is armed.
    return v.it_value.tv_sec + v.it_value.tv_usec / 1e6;
}

RingWindow pending_ring()
{
    double before = wall_seconds();
    double left = alarm_seconds_left();
    double after = wall_seconds();
    if (left == 0)
        return {};
    // The two clock readings bracket the alarm reading: before 100.0, left 1.5 and after 100.002
    // give 101.5 to 101.502001. The extra microsecond is the timer's resolution.
    return {before + left, after + left + 1e-6};
}

double steady_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double wall_seconds()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

time_t start_of_second()
{
    time_t then = time(nullptr);
    time_t now;
    // Polling for a change lets the caller start within a few milliseconds of a turn of time(),
    // with nearly the whole second ahead of it.
    while ((now = time(nullptr)) == then)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return now;
}

#ifndef WAKEQ_COVERAGE
#define WAKEQ_COVERAGE 0
#endif
extern "C" void __gcov_dump(void) __attribute__((weak));

/* Each shared object of the coverage build has gcov's runtime of its own,
 * which writes its counts as the process exits: so exit(), not a dump of
 * this program's counts alone. */
void leave(int status)
{
    if (WAKEQ_COVERAGE)
        exit(status);
    // _exit() runs no exit handlers and flushes no stdio buffers.
    _exit(status);
}

bool on_alarm_thread()
{
    return pthread_equal(pthread_self(), _SIGWAIT_TID);
}

// Blocks until fn has returned, which keeps the job on this stack alive for the callback. Called
// from the alarm thread itself, it would wait for a callback that cannot start.
void run_on_alarm_thread(const std::function<void()> &fn)
{
    struct Job {
        const std::function<void()> &fn;
        sem_t done;
        static void run(void *job)
        {
            auto *j = static_cast<Job *>(job);
            j->fn();
            sem_post(&j->done);
        }
    } job{fn, {}};
    sem_init(&job.done, 0, 0);
    thread_settimer(0, Job::run, &job);
    // A signal handler can interrupt the wait, so it is repeated until the post arrives.
    while (sem_wait(&job.done) != 0) {}
    sem_destroy(&job.done);
}

int32_t Log::set(int id, int32_t delay)
{
    Mark *m;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The callback gets this pointer after the lock is dropped, so marks_ must keep its
        // elements in place as it grows.
        m = &marks_.emplace_back(Mark{this, id});
    }
    return thread_settimer(delay, record, m);
}

int64_t Log::set_at(int id, int64_t second)
{
    Mark *m;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        m = &marks_.emplace_back(Mark{this, id});
    }
    return thread_settimerat64(second, record, m);
}

void Log::record(void *mark)
{
    auto *m = static_cast<Mark *>(mark);
    m->log->add(m->id);
}

void Log::add(int id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both clocks are read under the lock, so entries are stamped in the order they are stored.
    // They can disagree: at wall 100.001 time() may still show 99.
    time_t shown = time(nullptr);
    double wall = wall_seconds();
    entries_.push_back({id, static_cast<time_t>(wall), shown, wall, on_alarm_thread()});
    changed_.notify_all();
}

bool Log::wait_for(size_t n, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // n counts all entries so far, not new ones; false means the time ran out first.
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return entries_.size() >= n; });
}

std::vector<Log::Entry> Log::entries()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<int> Log::ids()
{
    std::vector<int> out;
    for (const Entry &e : entries())
        out.push_back(e.id);
    return out;
}

} // namespace wq
