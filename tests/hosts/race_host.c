/* SPDX-License-Identifier: MIT */
/* A mixed load for valgrind's race checkers (helgrind, drd): threads set and
 * delete far timers, set timers due at once and cancel some of them as the
 * alarm thread runs them, and sleep.  Exits 0 once every timer that was not
 * deleted or cancelled has run. */
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>

#include "wakeq.h"
#include "host.h"

enum { threads = 8, rounds = 300, at_once_every = 10 };

static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
static int rang, cancelled;

static void count(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&count_lock);
    ++rang;
    pthread_mutex_unlock(&count_lock);
}

/* Long enough that cancels meet it running, and wait for it. */
static void count_slowly(void *arg)
{
    for (volatile int i = 0; i < 20000; ++i) {}
    count(arg);
}

static void *load(void *arg)
{
    (void)arg;
    for (int i = 0; i < rounds; ++i) {
        thread_deletetimer(thread_settimer(100 + i, count, NULL));
        if (i % at_once_every == 0)
            thread_settimer(0, count, NULL);
        if (i % at_once_every == 1) {
            int32_t number = thread_settimer(0, count_slowly, NULL);
            sched_yield();
            int took = thread_canceltimer(number);
            pthread_mutex_lock(&count_lock);
            cancelled += took;
            pthread_mutex_unlock(&count_lock);
        }
    }
    thread_sleep(1);
    return NULL;
}

int main(void)
{
    block_sigalrm();

    pthread_t t[threads];
    for (int i = 0; i < threads; ++i)
        pthread_create(&t[i], NULL, load, NULL);
    for (int i = 0; i < threads; ++i)
        pthread_join(t[i], NULL);
    thread_sleep(1); /* due behind every timer set due at once */

    pthread_mutex_lock(&count_lock);
    const int expected = 2 * threads * (rounds / at_once_every) - cancelled;
    int seen = rang;
    pthread_mutex_unlock(&count_lock);
    if (seen != expected) {
        fprintf(stderr, "race host: %d of %d timers rang\n", seen, expected);
        return 1;
    }
    return 0;
}
