// SPDX-License-Identifier: MIT
/*
 * The timed sleep, thread_sleep(): private to wakeq.cpp, installed with
 * nothing.  A host thread sleeps on a timer of its own, which posts a
 * semaphore on its stack; the alarm thread, which no timer can wake, on
 * the clock.  Either ends by CLOCK_MONOTONIC's bound whatever a step of
 * the wall clock does.
 */
#ifndef WAKEQ_TIMED_SLEEP_H
#define WAKEQ_TIMED_SLEEP_H

#include "alarm_thread.h"
#include "clock.h"
#include "pxwrap.h"
#include "race_checkers.h"
#include "wakeq.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

namespace {

/* A sleep of t seconds ends by CLOCK_MONOTONIC's t + 1 seconds at the
 * latest, whatever a step of the wall clock did to the second it waits
 * for: the bound the header promises, on the clock that cannot step. */
int64_t sleep_deadline(int32_t t)
{
    return clock_ns(CLOCK_MONOTONIC) + (int64_t{t} + 1) * ns_per_s;
}

/* On the alarm thread no timer can wake the sleeper, since only that thread
 * runs them: it sleeps on the clock instead, until time(NULL) shows the
 * second a timer would have been due in, holding up later timers as any
 * slow callback does. */
void sleep_on_the_clock(int32_t t)
{
    time_t due = time(nullptr) + t;
    int64_t deadline = sleep_deadline(t);
    const timespec tick = {0, 1000000};
    while (time(nullptr) < due && clock_ns(CLOCK_MONOTONIC) < deadline) {
        /* To the second's start; past it (time(NULL) lags behind, or the
         * clock stepped), a millisecond at a time. */
        int64_t left = int64_t{due} * ns_per_s - clock_ns(CLOCK_REALTIME);
        timespec wait = left >= 0 && left < (int64_t{t} + 1) * ns_per_s ? timespec_of(left) : tick;
        nanosleep(&wait, nullptr);
    }
}

/* Waits for the timer's post, or the deadline.  A post orders everything
 * the dispatch did before it ahead of the return, and the callback's
 * sem_post() touches the semaphore no more once it can be taken (glibc's
 * makes a futex wake at most, harmless on memory reused).  So only if the
 * deadline came first is the timer cancelled: that takes it off, or waits
 * for its callback to return, so that nothing touches the semaphore after
 * this.  A sleep that woke never waits for the lock behind a crowd. */
void sleep_on_a_timer(int32_t t, sem_t *s)
{
    timespec deadline = timespec_of(sleep_deadline(t));
    int64_t handle = thread_settimer64(t, thread_timer_wakeup, s);
    if (handle < 0) {
        timespec left = {t, 0};
        while (nanosleep(&left, &left) != 0) {}
        return;
    }
    int woke;
    while ((woke = sem_clockwait(s, CLOCK_MONOTONIC, &deadline)) != 0 && errno != ETIMEDOUT) {}
    if (woke == 0)
        tell_race_checkers_taken(s);
    else
        thread_canceltimer64(handle);
}

} // namespace

/* The semaphore lives on this stack, so the thread must not be cancelled
 * before the timer has posted it or been taken off. */
void thread_sleep(int32_t t)
{
    if (t < 1)
        return;
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);

    sem_t s;
    SEM_INIT(&s, 0, 0);
    if (alarm_thread_here)
        sleep_on_the_clock(t);
    else
        sleep_on_a_timer(t, &s);
    sem_destroy(&s);
    /* Helgrind takes a post as done before glibc's sem_post has read the
     * semaphore, so it would see this stack's next use as a race. */
    VALGRIND_HG_CLEAN_MEMORY(&s, sizeof s);

    pthread_setcancelstate(cancel_state, nullptr);
}

void thread_timer_wakeup(void *s)
{
    sem_post(static_cast<sem_t *>(s));
}

#endif /* WAKEQ_TIMED_SLEEP_H */
