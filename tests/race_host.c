/* SPDX-License-Identifier: MIT */
/* A mixed load for valgrind's race checkers (helgrind, drd): threads set and
 * delete far timers, set timers due at once, and sleep, while the alarm
 * thread runs callbacks.  Exits 0 once every timer that was not deleted has
 * run. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include "wakeq.h"

enum { threads = 4, rounds = 300, at_once_every = 30 };

static pthread_mutex_t count_lock = PTHREAD_MUTEX_INITIALIZER;
static int rang;

static void count(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&count_lock);
    ++rang;
    pthread_mutex_unlock(&count_lock);
}

static void *load(void *arg)
{
    (void)arg;
    for (int i = 0; i < rounds; ++i) {
        thread_deletetimer(thread_settimer(100 + i, count, NULL));
        if (i % at_once_every == 0)
            thread_settimer(0, count, NULL);
    }
    thread_sleep(1);
    return NULL;
}

int main(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    pthread_t t[threads];
    for (int i = 0; i < threads; ++i)
        pthread_create(&t[i], NULL, load, NULL);
    for (int i = 0; i < threads; ++i)
        pthread_join(t[i], NULL);
    thread_sleep(1); /* due behind every timer set due at once */

    const int expected = threads * (rounds / at_once_every);
    pthread_mutex_lock(&count_lock);
    int seen = rang;
    pthread_mutex_unlock(&count_lock);
    if (seen != expected) {
        fprintf(stderr, "race host: %d of %d timers rang\n", seen, expected);
        return 1;
    }
    return 0;
}
