// SPDX-License-Identifier: MIT
/*
 * The ring: private to wakeq.cpp, installed with nothing.
 *
 * This header owns the process alarm (setitimer(ITIMER_REAL), which alarm(2)
 * shares) and what the library remembers of it.  It knows due seconds and
 * instants, never timer records: its callers tell it which second a ring
 * must serve.
 *
 * The clock.  time(NULL) decides everything a host can see: a timer set
 * with delay d is due in second time(NULL) + d, and runs once time(NULL)
 * has reached that second.  The kernel advances time(NULL) at its tick, a
 * few milliseconds after CLOCK_REALTIME has begun the same second
 * (docs/benchmark.md gives it for the machine measured), so CLOCK_REALTIME
 * serves only to aim the ring: it is armed for the first instant of the
 * due second, and if time(NULL) has not turned when it comes, the
 * dispatch arms it again poll_ns later.  The alarm thread never waits on
 * the clock, so a step of the clock cannot hold it up.
 *
 *     second      E-1               E                 E+1
 *     settings     s    s    s    s | s    s    s    s |
 *     ring                          ^ armed once; no setting touches it
 *     time(NULL)                    |~~^ turns a tick later: ring each 0.25 ms
 *     dispatch                         [every timer due at E]
 *
 * The ring.  `ring.serves_second` says which ring the library can count on:
 *
 *     none      no ring of the library's is pending;
 *     owed      the alarm thread has taken SIGALRM, or been sent it, and
 *               will look at the queue before it sleeps again: its
 *               dispatch settles the ring (ring_owed_by_dispatch);
 *     E         a ring is armed for the start of second E or sooner.
 *
 * A ring for E serves every timer due in E or later.  So a setting makes a
 * system call only when its timer is due before `ring.serves_second`: it arms for
 * its second, or, if that second has begun by CLOCK_REALTIME, sends the
 * alarm thread SIGALRM instead (a kick).  Re-arming the alarm just after it
 * expired lost that expiry's signal on Linux (its SIGALRM merged into the
 * next), so a ring that should have come already is never re-armed: the
 * alarm thread is kicked, and its dispatch arms from what it finds.
 *
 * The host's own alarm calls replace the library's ring without a word.
 * So the ring is looked at again once in each second of time(NULL), by
 * the first setting, reset, cancel or deletion that finds time(NULL) in a
 * second the ring was not yet looked at in: the kernel's alarm is read
 * (getitimer), and a ring that is gone, or later than the library's, is
 * put back; a host's sooner ring is kept.
 *
 * A step of the wall clock (step_ns or more) is wakeq.cpp's to notice, at
 * the same looks and at every dispatch: it moves the timers set with a
 * delay by the step, which the ring, counting real time as the kernel's
 * alarm does, then serves where it was armed (ring_follow_step), and a
 * timer set at a second of the wall clock that the step made sooner gets
 * a ring of its own.  The ring is never armed more than max_ahead_ns
 * ahead, so that with no call at all a step is noticed that late at most:
 * the ring comes, the dispatch finds the step, and arms again.
 *
 * Every function here but the arithmetic on instants runs with
 * timer_queue_mutex held.
 */
#ifndef WAKEQ_RING_H
#define WAKEQ_RING_H

#include "alarm_thread.h"
#include "careless_threads.h"
#include "clock.h"
#include "probes.h"
#include "thread_safety.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>

namespace {

constexpr int64_t ns_per_us = 1000;
constexpr int64_t ring_none = INT64_MAX;
constexpr int64_t ring_owed_by_dispatch = INT64_MIN;
/* How far the wall clock's offset from CLOCK_MONOTONIC must move to count
 * as a step: far above what NTP's slewing does between two looks. */
constexpr int64_t step_ns = ns_per_s / 2;
/* How far ahead the alarm is ever armed: a wake-up this often bounds what
 * a step the library has not seen can do to a timer, at no cost worth
 * counting. */
constexpr int64_t max_ahead_ns = 10 * ns_per_s;
/* How soon the alarm comes again when time(NULL) lags behind its ring: a
 * due timer's ring comes this long at most after time(NULL) turns, at a
 * cost of four rings a millisecond while it lags. */
constexpr int64_t poll_ns = 250000;
/* How much later than the library's own a ring the kernel may report
 * (the clock is read around the call that armed it) and still be it. */
constexpr int64_t slop_ns = 1000000;

/* Written under timer_queue_mutex only. */
struct ring_state {
    int64_t serves_second = ring_none;  /* none, owed, or the second it serves */
    int64_t at_ns = 0;                  /* CLOCK_MONOTONIC when the kernel rings, for a second */
    int64_t last_look_second = 0;       /* the time(NULL) second it was last looked at in */
};
CONSTANT_INIT ring_state ring GUARDED_BY(queue_lock);

int64_t ns_of(const timeval &tv)
{
    return int64_t{tv.tv_sec} * ns_per_s + int64_t{tv.tv_usec} * ns_per_us;
}

/* Rounded up to the microsecond, so that a ring never comes early. */
timeval timeval_of(int64_t ns)
{
    int64_t us = (ns + ns_per_us - 1) / ns_per_us;
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

/* From `now_ns` on CLOCK_REALTIME to the first instant of second `due`, or
 * poll_ns if that instant has come; max_ahead_ns at most. */
int64_t ns_until_second(int64_t due, int64_t now_ns)
{
    int64_t start = ns_of_second(due);
    return start <= now_ns ? poll_ns : std::min(start - now_ns, max_ahead_ns);
}

/* Whether a ring is counted on that comes before second `due` ends. */
bool ring_serves(int64_t due) REQUIRES(queue_lock)
{
    return ring.serves_second <= due;
}

/* The alarm thread is to look at the queue now, for a timer due in `due`. */
void ring_kick(int64_t due) REQUIRES(queue_lock)
{
    WAKEQ_PROBE(kick, due);
    ring.serves_second = ring_owed_by_dispatch;
    pthread_kill(alarm_thread, SIGALRM);
}

/* Arms the alarm to serve second `due`.  A host's ring that would come
 * sooner is put back as it was: it runs a dispatch that finds nothing due
 * and arms again. */
void ring_arm(int64_t due) REQUIRES(queue_lock)
{
    int64_t wall = clock_ns(CLOCK_REALTIME);
    int64_t ns = ns_until_second(due, wall);
    itimerval want = {}, had;
    want.it_value = timeval_of(ns);
    setitimer(ITIMER_REAL, &want, &had);
    int64_t had_ns = ns_of(had.it_value);
    if (had_ns != 0 && had_ns < ns) {
        setitimer(ITIMER_REAL, &had, nullptr);
        ns = had_ns;
    }
    WAKEQ_PROBE(arm, ns);
    careless_look_wanted();  /* a ring is coming: name whoever it could kill */
    int64_t now = clock_ns(CLOCK_MONOTONIC);
    ring.serves_second = due;
    ring.at_ns = now + ns;
    ring.last_look_second = wall / ns_per_s;
}

/* Sees that a ring comes before second `due` ends, whatever is pending:
 * a kick for a second that has begun, an arming for a later one. */
void ring_bring(int64_t due) REQUIRES(queue_lock)
{
    if (ns_of_second(due) <= clock_ns(CLOCK_REALTIME))
        ring_kick(due);
    else
        ring_arm(due);
}

/* Reads the kernel's alarm, and brings a ring for second `first_due` (the
 * first pending timer's) if what it finds would not come in time. */
void ring_read_kernel(int64_t first_due) REQUIRES(queue_lock)
{
    itimerval pending;
    getitimer(ITIMER_REAL, &pending);
    int64_t now = clock_ns(CLOCK_MONOTONIC);
    int64_t left = ns_of(pending.it_value);
    if (ring.serves_second != ring_none) {
        if (left != 0 && left <= ring.at_ns - now + slop_ns)
            return;  /* ours, or a host's sooner one */
        if (left == 0 && ring.at_ns <= now) {
            ring_kick(first_due);  /* it came, or went just before: the dispatch settles it */
            return;
        }
    }
    ring_bring(first_due);
}

/* Looks at the ring now, in second `now` of time(NULL), for the first
 * pending timer, due in `first_due`.  With none pending (ring_none) no
 * ring is needed, and none is counted on: the one remembered may be gone
 * (a host's alarm(0)), so the next setting arms afresh. */
void ring_look_now(int64_t now, int64_t first_due) REQUIRES(queue_lock)
{
    if (ring.serves_second == ring_owed_by_dispatch)
        return;
    ring.last_look_second = now;
    if (first_due == ring_none)
        ring.serves_second = ring_none;
    else
        ring_read_kernel(first_due);
}

/* After a step of the wall clock, once the queue has moved every timer
 * set with a delay by `by` seconds: the ring counts real time, so it comes
 * when it was to, now in the second moved as they were; a timer set at a
 * second of the wall clock that the step made sooner, first due in
 * `first_due`, may want a sooner ring. */
void ring_follow_step(int64_t by, int64_t first_due) REQUIRES(queue_lock)
{
    if (ring.serves_second == ring_owed_by_dispatch)
        return;
    if (ring.serves_second != ring_none && __builtin_add_overflow(ring.serves_second, by, &ring.serves_second))
        ring.serves_second = ring_none;  // GCOVR_EXCL_LINE: a ring for a second past 64 bits
    if (first_due != ring_none && !ring_serves(first_due))
        ring_bring(first_due);
}

/* After a setting the ring served, a reset, a cancel or a deletion, made
 * in second `now` of time(NULL): the look, once a second. */
void ring_look_once_a_second(int64_t now, int64_t first_due) REQUIRES(queue_lock)
{
    if (now != ring.last_look_second)
        ring_look_now(now, first_due);
}

/* The alarm thread is looking at the queue; it settles the ring before it
 * sleeps again, so settings leave it alone meanwhile. */
void ring_leave_to_dispatch() REQUIRES(queue_lock)
{
    ring.serves_second = ring_owed_by_dispatch;
}

/* In a child of fork(), which has no alarm pending (fork clears it) and
 * no timer: no ring is counted on. */
void ring_forget() REQUIRES(queue_lock)
{
    ring.serves_second = ring_none;
}

/* The dispatch's last word: the ring for the first pending timer, due in
 * `first_due` (ring_none: the queue is empty, and nothing is armed). */
void ring_settle(int64_t first_due) REQUIRES(queue_lock)
{
    if (first_due == ring_none)
        ring.serves_second = ring_none;
    else
        ring_arm(first_due);
}

} // namespace

#endif /* WAKEQ_RING_H */
