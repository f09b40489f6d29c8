/* SPDX-License-Identifier: MIT */
/* A waiter that stalls while it watches the queue's lock, in a signal
 * handler, preempted or stopped, must hold up no one else for long: the
 * others sleep until the watch passes to them, and no longer than their
 * deadline.  Sixteen threads set and delete timers as fast as they can;
 * when one of them, the staller, sleeps between two of the watcher's
 * looks (a futex wait of 25 microseconds exactly, which the library makes
 * through syscall(), defined here), it stays away for stall_ms instead.
 * While it is away, every other thread must go on making pairs: none of
 * them may pass gap_bound_ms without one.
 * The case is a sleeper that sleeps behind the stalled watcher until its
 * wait times out.  While the lock is fair, the others wait at the gate
 * instead, and a sleeper woken as the watch passes among the others does
 * not sleep on: a stall then tests nothing.  A sleeper's wait is the one
 * timed in nanoseconds that is not the watcher's (the gate's are whole
 * milliseconds); a stall in which no wait of a sleeper that began during
 * it timed out is tried again.  Exits 0 when that holds. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "futex_wait_hook.h"
#include "wakeq.h"
#include "../hosts/host.h"

/* A sleeper of the watch waits for a stalled watcher until its deadline,
 * and the gate then serves it; a stalled turn there is skipped after 200
 * ms; the rest is the wait for a processor on a loaded machine.  The
 * watcher sleeps this long between two looks while it leaves a running
 * holder alone (gap_ns). */
enum { watcher_look_ns = 25000 };
enum { threads = 16, stall_ms = 1500, gap_bound_ms = 200 + 100, look_ms = 2, attempts = 20 };

static __thread int is_staller;
static atomic_int stall;  /* 0 before it, 1 during, 2 after */
static atomic_int watch_sleeps;  /* begun by others during the stall, ended by their time-out */
static atomic_int still_asleep;  /* begun during the stall, not yet ended */
static atomic_long pairs_of[threads];
static atomic_int stop;

static void sleep_ms(long ms)
{
    struct timespec left = {ms / 1000, ms % 1000 * 1000000};
    while (nanosleep(&left, &left) != 0) {}
}

static long ns_of(const struct timespec *timeout)
{
    return timeout->tv_sec * 1000000000L + timeout->tv_nsec;
}

/* Whether a timed wait of another thread is a sleeper's of the watch. */
static int is_sleepers(long ns)
{
    return !is_staller && ns != watcher_look_ns && ns % 1000000 != 0;
}

static __thread int began_in_stall;

static void on_library_sleep(const struct timespec *timeout)
{
    long ns = ns_of(timeout);
    if (is_staller && ns == watcher_look_ns && atomic_load(&stall) == 0) {
        atomic_store(&stall, 1);
        sleep_ms(stall_ms);
        atomic_store(&stall, 2);
    }
    began_in_stall = is_sleepers(ns) && atomic_load(&stall) == 1;
    if (began_in_stall)
        atomic_fetch_add(&still_asleep, 1);
}

static void on_library_woke(const struct timespec *timeout, int timed_out)
{
    (void)timeout;
    if (!began_in_stall)
        return;
    if (timed_out)
        atomic_fetch_add(&watch_sleeps, 1);
    atomic_fetch_sub(&still_asleep, 1);
}

static void never(void *arg)
{
    (void)arg;
}

static void *set_and_delete(void *index)
{
    int me = (int)(long)index;
    is_staller = me == 0;
    while (!atomic_load(&stop)) {
        thread_deletetimer(thread_settimer(1000, never, NULL));
        atomic_fetch_add(&pairs_of[me], 1);
    }
    return NULL;
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(void)
{
    block_sigalrm();

    pthread_t worker[threads];
    for (int i = 0; i < threads; ++i)
        pthread_create(&worker[i], NULL, set_and_delete, (void *)(long)i);

    double longest = 0;
    int attempt = 0;
    for (; attempt < attempts; ++attempt) {
        longest = 0;
        atomic_store(&watch_sleeps, 0);
        atomic_store(&stall, 0);
        double give_up = now_ms() + 20000;
        while (atomic_load(&stall) == 0 && now_ms() < give_up)
            sleep_ms(1);
        double last_change[threads];
        long last[threads];
        for (int i = 1; i < threads; ++i) {
            last_change[i] = now_ms();
            last[i] = atomic_load(&pairs_of[i]);
        }
        while (atomic_load(&stall) == 1) {
            sleep_ms(look_ms);
            double t = now_ms();
            for (int i = 1; i < threads; ++i) {
                long pairs = atomic_load(&pairs_of[i]);
                if (pairs != last[i]) {
                    last[i] = pairs;
                    last_change[i] = t;
                } else if (t - last_change[i] > longest) {
                    longest = t - last_change[i];
                }
            }
        }
        double wake_by = now_ms() + 5000;
        while (atomic_load(&still_asleep) > 0 && now_ms() < wake_by)
            sleep_ms(1);
        if (atomic_load(&stall) != 2 || atomic_load(&watch_sleeps) > 0)
            break;
    }
    int stalled = atomic_load(&stall) == 2;
    atomic_store(&stop, 1);
    for (int i = 0; i < threads; ++i)
        pthread_join(worker[i], NULL);

    if (!stalled) {
        fprintf(stderr, "stalled waiter host: the staller never watched\n");
        return 1;
    }
    if (attempt == attempts) {
        fprintf(stderr, "stalled waiter host: in %d stalls no thread slept behind the watcher\n", attempts);
        return 1;
    }
    printf("in stall %d, %d sleeps behind the watcher timed out\n", attempt + 1, atomic_load(&watch_sleeps));
    printf("while the watcher stayed away %d ms, the longest stretch of another thread without a pair was %.0f ms\n", stall_ms,
           longest);
    if (longest > gap_bound_ms) {
        fprintf(stderr, "stalled waiter host: a thread stood still for %.0f ms (bound %d ms)\n", longest,
                gap_bound_ms);
        return 1;
    }
    return 0;
}
