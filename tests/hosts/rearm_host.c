/* SPDX-License-Identifier: MIT */
/* The ring that comes as CLOCK_REALTIME begins the due second, before
 * time(NULL) shows it (fake_clock, preloaded, makes time(NULL) lag 20 ms):
 * the alarm thread looks again every 0.25 ms, as wakeq(3) states, until
 * time(NULL) turns, and the timer runs then, never before.  This host sees
 * the library's re-arms by defining setitimer() itself.  A try whose ring
 * came only after time(NULL) turned (a late ring on a loaded machine)
 * reached no lag, and the next second tries again.  Exits 0 when all holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

/* The interval the page states, in microseconds. */
static const long stated_us = 250;

static int short_arms, other_short_values;
static long odd_value_us;

int setitimer(__itimer_which_t which, const struct itimerval *value, struct itimerval *old)
{
    int (*real)(__itimer_which_t, const struct itimerval *, struct itimerval *);
    *(void **)&real = dlsym(RTLD_NEXT, "setitimer");
    long us = (long)value->it_value.tv_sec * 1000000 + (long)value->it_value.tv_usec;
    if (us > 0 && us <= 1000) {
        __atomic_add_fetch(&short_arms, 1, __ATOMIC_RELAXED);
        if (us != stated_us) {
            __atomic_add_fetch(&other_short_values, 1, __ATOMIC_RELAXED);
            __atomic_store_n(&odd_value_us, us, __ATOMIC_RELAXED);
        }
    }
    return real(which, value, old);
}

static volatile time_t shown;

static void ring(void *arg)
{
    (void)arg;
    shown = time(NULL);
}

int main(void)
{
    block_sigalrm();

    for (int attempt = 1; attempt <= 5; ++attempt) {
        time_t before = time(NULL);
        while (time(NULL) == before) {}
        __atomic_store_n(&short_arms, 0, __ATOMIC_RELAXED);
        shown = 0;
        time_t due = time(NULL) + 1;
        thread_settimer(1, ring, NULL);
        double deadline = steady() + 3;
        while (shown == 0 && steady() < deadline) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, NULL);
        }
        if (shown == 0) {
            fprintf(stderr, "rearm: the timer never ran\n");
            return 1;
        }
        if (shown < due) {
            fprintf(stderr, "rearm: ran early, in second %lld of time(NULL) for %lld\n", (long long)shown, (long long)due);
            return 1;
        }
        if (__atomic_load_n(&short_arms, __ATOMIC_RELAXED) == 0) {
            fprintf(stderr, "rearm: try %d: the ring came after time(NULL) turned; again\n", attempt);
            continue;
        }
        if (other_short_values) {
            fprintf(stderr, "rearm: the alarm thread looked again after %ld us, not the %ld us stated\n",
                    odd_value_us, stated_us);
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "rearm: no try reached the lag of time(NULL)\n");
    return 1;
}
