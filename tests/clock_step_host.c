/* SPDX-License-Identifier: MIT */
/* A step back of the wall clock, landing just after the alarm has rung for
 * a due second that time(NULL) has not shown yet, must not hold up the
 * timer service: a timer set after the step rings in its own second, and
 * the timer that was due rings once time(NULL) reaches its second again.
 * Runs under fake_clock with time(NULL) lagging.  Exits 0 when all holds. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "wakeq.h"

static const long step = -8;
static const double slack = 0.3;

static volatile time_t shown_a, shown_b;
static volatile double steady_b;

static double steady(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static double precise_wall(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void ring_a(void *arg)
{
    (void)arg;
    shown_a = time(NULL);
}

static void ring_b(void *arg)
{
    (void)arg;
    shown_b = time(NULL);
    steady_b = steady();
}

static int wait_for(volatile time_t *shown, double seconds)
{
    double until = steady() + seconds;
    while (*shown == 0 && steady() < until) {
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
    }
    return *shown != 0;
}

int main(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    void (*step_the_clock)(long);
    *(void **)&step_the_clock = dlsym(RTLD_DEFAULT, "fake_clock_step");
    if (!step_the_clock) {
        fprintf(stderr, "clock step: fake_clock is not preloaded\n");
        return 1;
    }

    time_t then = time(NULL), due;
    while ((due = time(NULL)) == then) {}
    due += 1;
    thread_settimer(1, ring_a, NULL);

    /* Its ring has come; time(NULL) still shows the second before. */
    while (precise_wall() < (double)due + 0.001) {}
    if (time(NULL) >= due) {
        fprintf(stderr, "clock step: time() does not lag; is WAKEQ_TEST_TIME_LAG_US set?\n");
        return 1;
    }
    step_the_clock(step);
    double set_at = steady();
    time_t due_b = time(NULL) + 1;
    thread_settimer(1, ring_b, NULL);

    int failed = 0;
    if (!wait_for(&shown_b, 4)) {
        fprintf(stderr, "clock step: the timer set after the step never rang\n");
        return 1;
    }
    if (shown_b < due_b || steady_b > set_at + 2 + slack) {
        fprintf(stderr, "clock step: the timer set after the step rang %.3f s after its setting, showing %lld for %lld\n",
                steady_b - set_at, (long long)shown_b, (long long)due_b);
        failed = 1;
    }
    if (shown_a != 0) {
        fprintf(stderr, "clock step: the timer due before the step rang early\n");
        failed = 1;
    }
    if (!wait_for(&shown_a, -step + 2)) {
        fprintf(stderr, "clock step: the timer due before the step never rang\n");
        return 1;
    }
    if (shown_a < due) {
        fprintf(stderr, "clock step: the timer due before the step rang early\n");
        failed = 1;
    }
    return failed;
}
