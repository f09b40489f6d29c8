/* SPDX-License-Identifier: MIT */
/* Steps of the wall clock, made with fake_clock (preloaded, time(NULL)
 * lagging as a kernel tick makes it): after a step, every timer due by
 * time(NULL) runs within a second of the first setting or cancel, a sleep
 * keeps its bound of t + 1 s, and with no call at all the ring, never armed
 * more than 10 s ahead, comes and finds the truth.  No timer runs before
 * time(NULL) shows its second.
 * usage: clock_step_host CASE; exits 0 when all holds. */
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

static const double slack = 0.3;
static const double ring_ahead_at_most = 10;

static void (*step_the_clock)(long);
static int failed;

static double precise_wall(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static void pause_for(double seconds)
{
    struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
    while (nanosleep(&t, &t) != 0) {}
}

/* What one timer saw when it ran. */
struct mark {
    time_t due;
    volatile time_t shown;
    volatile double at;
};

static void ring(void *arg)
{
    struct mark *m = arg;
    m->shown = time(NULL);
    m->at = steady();
}

static void nothing(void *arg)
{
    (void)arg;
}

static int32_t set(struct mark *m, int32_t delay)
{
    m->due = time(NULL) + delay;
    return thread_settimer(delay, ring, m);
}

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "clock step: %s\n", what);
        failed = 1;
    }
}

/* Whether m ran within `seconds` of steady instant `from`, and not early. */
static int ran_within(struct mark *m, double from, double seconds)
{
    while (m->at == 0 && steady() < from + seconds)
        pause_for(0.001);
    check(m->at == 0 || m->shown >= m->due, "a timer ran before time(NULL) showed its second");
    return m->at != 0 && m->at <= from + seconds;
}

static time_t start_of_second(void)
{
    time_t then = time(NULL), now;
    while ((now = time(NULL)) == then)
        pause_for(0.001);
    return now;
}

/* Sets m due in 1 s and steps the clock back by `by` in the millisecond
 * after its ring came, while time(NULL) still shows the second before.  A
 * preemption on a loaded machine may carry the step past the lag, so that
 * the timer ran, or its dispatch had begun, before the step: then the
 * clock is put back, and the next second tried. */
static void step_back_as_it_rings(struct mark *m, long by)
{
    for (int tries = 0; tries < 5; ++tries) {
        start_of_second();
        int32_t number = set(m, 1);
        while (precise_wall() < (double)m->due + 0.001) {}
        if (time(NULL) < m->due) {
            step_the_clock(-by);
            pause_for(0.02);  /* a dispatch begun before the step ends */
            if (m->at == 0)
                return;
            step_the_clock(by);
        }
        thread_deletetimer(number);
        m->at = 0;
    }
    check(0, "time() does not lag; is WAKEQ_TEST_TIME_LAG_US set?");
}

/* A step forward makes pending timers overdue; a sleep set next must not
 * count the ring armed before the step as its own. */
static void forward(long by)
{
    struct mark a = {0};
    set(&a, 5);
    step_the_clock(by);
    double set_at = steady();
    thread_sleep(2);
    check(steady() - set_at <= 2 + 1 + slack, "the sleep after the step took longer than 3 s");
    check(ran_within(&a, set_at, 1 + slack), "the overdue timer waited past a second after the next setting");
}

/* A timer for a second of the wall clock keeps to it: a step forward past
 * the second runs it within a second of the next call; a step back delays
 * it by the step, until the clock is put right. */
static void at_a_second_forward(void)
{
    struct mark m = {0};
    m.due = time(NULL) + 50;
    thread_settimerat64(m.due, ring, &m);
    step_the_clock(100);
    double stepped_at = steady();
    thread_timer_setalarm();
    check(ran_within(&m, stepped_at, 1 + slack), "a timer at a second the clock stepped past waited past a second");
}

static void at_a_second_back(void)
{
    struct mark m = {0};
    m.due = time(NULL) + 2;
    thread_settimerat64(m.due, ring, &m);
    step_the_clock(-100);
    thread_timer_setalarm();
    double stepped_at = steady();
    check(!ran_within(&m, stepped_at, 3 + slack), "a timer at a second ran before the clock stepped back reached it");
    step_the_clock(100);
    double right_at = steady();
    thread_timer_setalarm();
    check(ran_within(&m, right_at, 1 + slack), "a timer at a second waited past a second once the clock was right");
}

static void forward_100(void)
{
    forward(100);
}

static void forward_hour(void)
{
    forward(3600);
}

/* A step over a pending timer's ring: a timer set due at once runs at once. */
static void at_once_over_a_ring(void)
{
    struct mark pending = {0}, at_once = {0};
    set(&pending, 8);
    step_the_clock(60);
    double set_at = steady();
    set(&at_once, 0);
    check(ran_within(&at_once, set_at, 1 + slack), "the timer due at once waited past a second");
    check(ran_within(&pending, set_at, 1 + slack), "the overdue timer waited past a second");
}

/* A step back makes the ring come early and the dispatch arm on the wrong
 * clock; the clock put right, the timer is due and the next setting sees
 * to it.  `ring_lagging`: step back in the millisecond after the ring came,
 * while time(NULL) still shows the second before. */
static void back_and_right(long by, int ring_lagging)
{
    struct mark a = {0};
    if (ring_lagging) {
        step_back_as_it_rings(&a, by);
    } else {
        start_of_second();
        set(&a, 1);
        step_the_clock(-by);
    }
    pause_for(1.5);
    check(a.at == 0, "the timer ran while the clock was set back");
    step_the_clock(by);
    double set_at = steady();
    thread_settimer(60, nothing, NULL);
    check(ran_within(&a, set_at, 1 + slack), "the timer due waited past a second after the next setting");
}

static void back_an_hour_and_right(void)
{
    back_and_right(3600, 0);
}

static void back_as_it_rings_and_right(void)
{
    back_and_right(8, 1);
}

/* A step back while the alarm has rung and time(NULL) lags: a timer set
 * after it rings in its own second, and the one due rings once time(NULL)
 * reaches its second again. */
static void back_as_it_rings(void)
{
    const long by = 8;
    struct mark a = {0}, b = {0};
    step_back_as_it_rings(&a, by);
    double set_at = steady();
    set(&b, 1);
    check(ran_within(&b, set_at, 2 + slack), "the timer set after the step did not ring in its second");
    check(a.at == 0, "the timer due before the step rang early");
    check(ran_within(&a, set_at, (double)by + 1 + slack), "the timer due before the step never rang");
}

static void step_back(void *arg)
{
    (void)arg;
    step_the_clock(-8);
}

/* A sleep across a step back keeps its bound. */
static void back_during_a_sleep(void)
{
    thread_settimer(1, step_back, NULL);
    double start = steady();
    thread_sleep(3);
    check(steady() - start <= 3 + 1 + slack, "the sleep across the step took longer than 4 s");
}

/* A callback's sleep waits on the clock, and a step back while it sleeps
 * would hold the alarm thread (and every later timer) for as long as the
 * step: it ends by the bound of t + 1 s all the same, and not more than a
 * second short of t, as any sleep may. */
static volatile double callback_slept, callback_began;

static void sleep_in_a_callback(void *arg)
{
    (void)arg;
    callback_began = steady();
    thread_sleep(2);
    callback_slept = steady() - callback_began;
}

static void back_during_a_callbacks_sleep(void)
{
    thread_settimer(0, sleep_in_a_callback, NULL);
    double start = steady();
    while (callback_began == 0 && steady() < start + 1)
        pause_for(0.001);
    pause_for(0.5);
    step_the_clock(-8);
    while (callback_slept == 0 && steady() < start + 2 + 1 + 2 * slack)
        pause_for(0.01);
    check(callback_slept != 0 && callback_slept <= 2 + 1 + slack,
          "the callback's sleep across the step took longer than 3 s");
    check(callback_slept == 0 || callback_slept >= 1, "the callback's sleep ended more than a second short");
}

/* With no call after the step, the ring armed before it comes within
 * ring_ahead_at_most and runs what is overdue. */
static void forward_with_no_call(void)
{
    struct mark a = {0};
    set(&a, 30);
    double armed_at = steady();
    step_the_clock(40);
    check(ran_within(&a, armed_at, ring_ahead_at_most + 1 + slack), "with no call, the overdue timer waited past the ring's bound");
}

static const struct {
    const char *name;
    void (*run)(void);
} cases[] = {
    {"forward_100", forward_100},
    {"at_a_second_forward", at_a_second_forward},
    {"at_a_second_back", at_a_second_back},
    {"forward_hour", forward_hour},
    {"at_once_over_a_ring", at_once_over_a_ring},
    {"back_an_hour_and_right", back_an_hour_and_right},
    {"back_as_it_rings_and_right", back_as_it_rings_and_right},
    {"back_as_it_rings", back_as_it_rings},
    {"back_during_a_sleep", back_during_a_sleep},
    {"back_during_a_callbacks_sleep", back_during_a_callbacks_sleep},
    {"forward_with_no_call", forward_with_no_call},
};

int main(int argc, char **argv)
{
    block_sigalrm();

    *(void **)&step_the_clock = dlsym(RTLD_DEFAULT, "fake_clock_step");
    if (!step_the_clock) {
        fprintf(stderr, "clock step: fake_clock is not preloaded\n");
        return 1;
    }
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        if (argc == 2 && strcmp(argv[1], cases[i].name) == 0) {
            cases[i].run();
            return failed;
        }
    fprintf(stderr, "usage: clock_step_host CASE\n");
    return 2;
}
