/* SPDX-License-Identifier: MIT */
/* Timers and sleeps across the 32-bit edge of time(NULL), 2^31 seconds,
 * under a moved clock (fake_clock).  Nothing may ring or wake early, and
 * nothing may ring or wake late beyond the lateness bound plus a
 * scheduling allowance.  Exits 0 when all holds. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

static volatile time_t rang_at;

static void ring(void *arg)
{
    (void)arg;
    rang_at = time(NULL);
}

static int failed;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "clock edge: %s\n", what);
        failed = 1;
    }
}

int main(void)
{
    block_sigalrm();

    time_t start = time(NULL);
    const char *at = getenv("WAKEQ_TEST_CLOCK_AT");
    if (!at || llabs((long long)start - strtoll(at, NULL, 10)) > 5) {
        fprintf(stderr, "clock edge: the clock was not moved (is fake_clock preloaded?)\n");
        return 1;
    }
    thread_settimer(100000, ring, NULL);  /* far beyond the edge */
    time_t due = start + 3;
    int32_t near = thread_settimer(3, ring, NULL);

    pthread_mutex_lock(&timer_queue_mutex);
    for (timer_queue_t *t = timer_queue->next; t; t = t->next)
        if (t->number != near)
            check(t->expire_time == INT32_MAX, "a far due second does not show as the largest 32-bit value");
    pthread_mutex_unlock(&timer_queue_mutex);

    double begun = steady();
    thread_sleep(5);
    double slept = steady() - begun;
    check(time(NULL) >= start + 5, "the sleep ended early");
    check(slept <= 6.3, "the sleep ended late");
    check(rang_at != 0, "the near timer never rang");
    check(rang_at >= due, "a timer rang early");

    rang_at = 0;
    begun = steady();
    thread_sleep(2);
    check(steady() - begun >= 1, "a later sleep ended at once");
    check(rang_at == 0, "the far timer rang");

    printf("clock edge: started at %lld, %s\n", (long long)start, failed ? "failed" : "nothing early, nothing late");
    return failed;
}
