/* SPDX-License-Identifier: MIT */
/* A thread that stalls while it waits for the queue's lock, in a signal
 * handler, preempted or stopped, must hold up no one else.  Sixteen threads
 * set and delete timers as fast as they can; the first time one of them,
 * the staller, is about to sleep at the lock's gate (a futex wait, which
 * the library makes through syscall(), defined here), it stays away for
 * stall_ms first, as a thread does whose signal handler runs as its turn
 * comes.  Its turn comes while it is away, and the others must go on: no
 * stretch of gap_bound_ms passes with no pair made.  A stall in a nap
 * between two tries would hold no one up, and test nothing: the staller
 * waits for the gate.  Exits 0 when that holds. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include "futex_wait_hook.h"
#include "wakeq.h"
#include "../hosts/host.h"

/* The gate skips a turn left unused for 200 ms; the rest is the wait for a
 * processor on a loaded machine. */
enum { threads = 16, stall_ms = 1500, gap_bound_ms = 200 + 100, look_ms = 2 };

static __thread int is_staller;
static atomic_int stall;  /* 0 before it, 1 during, 2 after */
static atomic_long others_pairs;
static atomic_int stop;

static void sleep_ms(long ms)
{
    struct timespec left = {ms / 1000, ms % 1000 * 1000000};
    while (nanosleep(&left, &left) != 0) {}
}

static void on_library_sleep(void);

static void on_library_sleep(void)
{
    if (is_staller && atomic_load(&stall) == 0) {
        atomic_store(&stall, 1);
        sleep_ms(stall_ms);
        atomic_store(&stall, 2);
    }
}

static void never(void *arg)
{
    (void)arg;
}

static void *set_and_delete(void *staller)
{
    is_staller = staller != NULL;
    while (!atomic_load(&stop)) {
        thread_deletetimer(thread_settimer(1000, never, NULL));
        if (!is_staller)
            atomic_fetch_add(&others_pairs, 1);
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
        pthread_create(&worker[i], NULL, set_and_delete, i == 0 ? &worker[i] : NULL);

    double give_up = now_ms() + 20000;
    while (atomic_load(&stall) == 0 && now_ms() < give_up)
        sleep_ms(1);
    double longest = 0, last_change = now_ms();
    long last = atomic_load(&others_pairs);
    while (atomic_load(&stall) == 1) {
        sleep_ms(look_ms);
        long pairs = atomic_load(&others_pairs);
        double t = now_ms();
        if (pairs != last) {
            last = pairs;
            last_change = t;
        } else if (t - last_change > longest) {
            longest = t - last_change;
        }
    }
    int stalled = atomic_load(&stall) == 2;
    atomic_store(&stop, 1);
    for (int i = 0; i < threads; ++i)
        pthread_join(worker[i], NULL);

    if (!stalled) {
        fprintf(stderr, "stalled waiter host: the staller never slept at the gate\n");
        return 1;
    }
    printf("while one waiter stayed away %d ms, the others' longest stretch without a pair was %.0f ms\n", stall_ms,
           longest);
    if (longest > gap_bound_ms) {
        fprintf(stderr, "stalled waiter host: the others stood still for %.0f ms (bound %d ms)\n", longest,
                gap_bound_ms);
        return 1;
    }
    return 0;
}
