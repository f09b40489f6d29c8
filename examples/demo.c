/* SPDX-License-Identifier: MIT */
/* A tour of libwakeq in about four seconds (up to five: whole seconds
 * count from the second it starts in): timers of several delays, two due in
 * the same second, one deleted before it rings, and two threads asleep at
 * once.  Every line shows the second it happened in and the thread.
 * Build it alone with
 *     cc demo.c $(pkg-config --cflags --libs wakeq libpxwrap) -o demo */
#define _GNU_SOURCE  /* pthread_setname_np */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "pxwrap.h"
#include "wakeq.h"

static time_t start;

static void say(const char *what)
{
    printf("%3lds  %-38s %s\n", (long)(time(NULL) - start), what,
           thread_name(pthread_self()));
    fflush(stdout);
}

static void ring(void *what)
{
    say(what);
}

static void *sleeper(void *seconds)
{
    int t = *(int *)seconds;
    char name[16];
    snprintf(name, sizeof name, "sleeper-%d", t);
    pthread_setname_np(pthread_self(), name);
    say(t == 2 ? "going to sleep for 2 s" : "going to sleep for 3 s");
    thread_sleep(t);
    say("awake");
    return NULL;
}

int main(void)
{
    /* Before any timer or thread: only the alarm thread may take SIGALRM. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    pthread_setname_np(pthread_self(), "main");
    pthread_setname_np(_SIGWAIT_TID, "alarm");
    printf("%4s  %-38s %s\n", "t", "event", "thread");
    start = time(NULL);

    thread_settimer(1, ring, "timer of 1 s rings");
    thread_settimer(4, ring, "timer of 4 s rings");
    thread_settimer(2, ring, "first timer of 2 s rings");
    thread_settimer(2, ring, "second timer of 2 s rings");
    int32_t doomed = thread_settimer(3, ring, "deleted timer rings (never)");
    thread_deletetimer(doomed);
    say("set five timers, deleted the 3 s one");

    pthread_t a, b;
    int two = 2, three = 3;
    pthread_create(&a, NULL, sleeper, &two);
    pthread_create(&b, NULL, sleeper, &three);
    pthread_join(a, NULL);
    pthread_join(b, NULL);

    /* Due in the same second as the 4 s timer but set later: wakes after it. */
    say("main sleeps until the last timer");
    thread_sleep(4 - (int32_t)(time(NULL) - start));
    say("done");
    return 0;
}
