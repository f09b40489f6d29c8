/* SPDX-License-Identifier: MIT */
/* A turn of the lock's gate that comes to a stalled waiter is skipped
 * within skip_bound_ms of its coming, so a call behind k stalled tickets in
 * a row waits k times that at most once the lock is free.  The host holds
 * timer_queue_mutex, as it may to read the list, while k + 2 threads queue
 * at the gate one by one (the first turns the lock fair once it has waited
 * past its deadline; the host sees each of the others asleep at the gate, in
 * the futex wait it makes through syscall(), defined here, before it
 * starts the next); the k between the first and the last are then stalled
 * in a signal handler as their turns come, and the host lets go.
 * The fault this catches is a waiter that counts a turn's patience from
 * when it first saw it, after a sleep begun before the turn came, which
 * made one stalled ticket cost some 360 ms and two some 760.
 * usage: stalled_turns_host K.  Exits 0 when the last call's wait holds. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "futex_wait_hook.h"
#include "wakeq.h"
#include "../hosts/host.h"

/* The gate skips a turn left unused for 200 ms; the rest is the wait for a
 * processor on a loaded machine. */
enum { skip_bound_ms = 200 + 100, stall_ms = 1500, apart_ms = 30, most_stalled = 4 };

static void sleep_ms(long ms)
{
    struct timespec left = {ms / 1000, ms % 1000 * 1000000};
    while (nanosleep(&left, &left) != 0) {}
}

static double now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static __thread int caller_index = -1;
static atomic_int asleep_at_gate[most_stalled + 2];

static void on_library_sleep(const struct timespec *timeout)
{
    (void)timeout;
    if (caller_index >= 0)
        atomic_store(&asleep_at_gate[caller_index], 1);
}

static void on_library_woke(const struct timespec *timeout, int timed_out)
{
    (void)timeout;
    (void)timed_out;
}

static void stall(int signo)
{
    (void)signo;
    sleep_ms(stall_ms);
}

static void never(void *arg)
{
    (void)arg;
}

static double done_at; /* written by the last caller, read after the join */

static int callers;

static void *call(void *index)
{
    caller_index = (int)(long)index;
    thread_deletetimer(thread_settimer(1000, never, NULL));
    if (caller_index == callers - 1)
        done_at = now_ms();
    return NULL;
}

int main(int argc, char **argv)
{
    int k = argc > 1 ? atoi(argv[1]) : 0;
    if (k < 1 || k > most_stalled) {
        fprintf(stderr, "usage: stalled_turns_host K (1 to %d)\n", most_stalled);
        return 2;
    }
    block_sigalrm();
    struct sigaction on_usr1 = {.sa_handler = stall};
    sigaction(SIGUSR1, &on_usr1, NULL);

    pthread_t caller[most_stalled + 2];
    callers = k + 2;
    pthread_mutex_lock(&timer_queue_mutex);
    for (int i = 0; i < callers; ++i) {
        pthread_create(&caller[i], NULL, call, (void *)(long)i);
        sleep_ms(apart_ms);
        double give_up = now_ms() + 10000;
        while (i > 0 && !atomic_load(&asleep_at_gate[i]) && now_ms() < give_up)
            sleep_ms(1);
        if (i > 0 && !atomic_load(&asleep_at_gate[i])) {
            fprintf(stderr, "stalled turns host: caller %d never slept at the gate\n", i);
            return 1;
        }
    }
    for (int i = 1; i <= k; ++i)
        pthread_kill(caller[i], SIGUSR1);
    sleep_ms(10);
    double free_at = now_ms();
    pthread_mutex_unlock(&timer_queue_mutex);
    for (int i = 0; i < callers; ++i)
        pthread_join(caller[i], NULL);

    double waited = done_at - free_at;
    int bound = k * skip_bound_ms;
    printf("behind %d stalled ticket(s) the last call ended %.0f ms after the lock was free (bound %d ms)\n", k,
           waited, bound);
    if (waited > bound) {
        fprintf(stderr, "stalled turns host: waited %.0f ms, bound %d ms\n", waited, bound);
        return 1;
    }
    return 0;
}
