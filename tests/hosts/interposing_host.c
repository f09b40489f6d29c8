/* SPDX-License-Identifier: MIT */
/* A host that defines three of the library's function names for itself, as
 * any program may.  The library's own calls must still reach the library's
 * definitions (or its timers would never ring), and the host's direct calls
 * its own.  Exits 0 when both hold. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

static int own_setalarm, own_expired, own_settimer;

void thread_timer_setalarm(void)
{
    ++own_setalarm;
}

void thread_expired_timer(void)
{
    ++own_expired;
}

/* Passes the call on to the library's definition, the next one along. */
int32_t thread_settimer(int32_t delay, timer_callback_t fn, void *arg)
{
    int32_t (*library)(int32_t, timer_callback_t, void *);
    *(void **)&library = dlsym(RTLD_NEXT, "thread_settimer");
    ++own_settimer;
    return library(delay, fn, arg);
}

static int fail(const char *what)
{
    fprintf(stderr, "interposing host: %s\n", what);
    return 1;
}

int main(void)
{
    block_sigalrm();

    sem_t rang;
    sem_init(&rang, 0, 0);
    if (thread_settimer(1, thread_timer_wakeup, &rang) < 2)
        return fail("no timer number");
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    int waited;
    while ((waited = sem_timedwait(&rang, &deadline)) != 0 && errno == EINTR) {}
    if (waited != 0)
        return fail("the timer never rang");

    thread_sleep(1);
    thread_timer_setalarm();
    if (own_settimer != 1)
        return fail("the library called the host's thread_settimer");
    if (own_expired != 0)
        return fail("the library called the host's thread_expired_timer");
    if (own_setalarm != 1)
        return fail("the library called the host's thread_timer_setalarm, or the host did not");
    puts("interposing host: the library called its own functions, the host its own");
    return 0;
}
