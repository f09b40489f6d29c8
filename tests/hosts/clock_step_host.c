/* SPDX-License-Identifier: MIT */
/* Steps of the wall clock, made with fake_clock (preloaded, time(NULL)
 * lagging as a kernel tick makes it).  A timer set with a delay, a
 * periodic timer and a sleep keep to elapsed time across any step: none
 * runs early by CLOCK_MONOTONIC, and none is held by the step past its
 * bound.  A timer set at a second of the wall clock keeps to that clock:
 * a step forward past its second runs it within a second of the next
 * call, a step back holds it until the clock reaches it again.
 * usage: clock_step_host CASE; exits 0 when all holds. */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

static const double slack = 0.3;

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
 * preemption on a loaded machine may carry the step past the lag: that
 * try is undone, and the next second tried. */
static void step_back_as_it_rings(struct mark *m, long by)
{
    for (int tries = 0; tries < 5; ++tries) {
        start_of_second();
        int32_t number = set(m, 1);
        while (precise_wall() < (double)m->due + 0.001) {}
        if (time(NULL) < m->due) {
            step_the_clock(-by);
            return;
        }
        thread_deletetimer(number);
        m->at = 0;
    }
    check(0, "time() does not lag; is WAKEQ_TEST_TIME_LAG_US set?");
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

/* Everything at once: a timer set with a delay of 3 s, a periodic one of
 * 2 s, a sleep of 3 s and a timer at the wall clock's second 3 s on, all
 * set at the start of a second; half a second later the clock steps by
 * `by`, and the next call notices.  The first three keep to elapsed time,
 * each within its own bound (a step rounded up to whole seconds makes a
 * timer up to a second later, never earlier); the last keeps to the wall
 * clock. */
static volatile double slept_at;

static void *sleep_3(void *arg)
{
    (void)arg;
    thread_sleep(3);
    slept_at = steady();
    return NULL;
}

struct runs {
    volatile int count;
    volatile double at[4];
};

static void count_run(void *arg)
{
    struct runs *r = arg;
    if (r->count < 4)
        r->at[r->count] = steady();
    r->count++;
}

static void all_kinds_stepped(long by)
{
    struct mark delay = {0}, wall = {0};
    struct runs periodic = {0};
    start_of_second();
    double set_at = steady();
    wall.due = time(NULL) + 3;
    thread_settimer(3, ring, &delay);
    int64_t every = thread_setperiodic64(2, 2, count_run, &periodic);
    int64_t at = thread_settimerat64(wall.due, ring, &wall);
    pthread_t sleeper;
    pthread_create(&sleeper, NULL, sleep_3, NULL);
    pause_for(0.5);
    step_the_clock(by);
    thread_timer_setalarm();
    double stepped_at = steady();

    while (delay.at == 0 && steady() < set_at + 3 + 1 + slack)
        pause_for(0.001);
    check(delay.at != 0, "the timer set with a delay was held past its bound");
    check(delay.at == 0 || delay.at >= set_at + 3 - 0.02, "the timer set with a delay ran early");
    pthread_join(sleeper, NULL);
    check(slept_at - set_at >= 2 && slept_at - set_at <= 3 + 1 + slack, "the sleep left its bound");
    while (periodic.count < 2 && steady() < set_at + 4 + 1 + slack)
        pause_for(0.001);
    check(periodic.count >= 2, "the periodic timer was held past its bound");
    check(periodic.count == 0 || periodic.at[0] >= set_at + 2 - 0.02, "the periodic timer ran early");
    check(periodic.count < 2 || periodic.at[1] - periodic.at[0] >= 1, "the periodic timer ran twice within a second");
    thread_canceltimer64(every);
    if (by > 0) {
        double bound = by >= 3 ? stepped_at + 1 + slack : set_at + 3 - (double)by + 1 + slack;
        while (wall.at == 0 && steady() < bound)
            pause_for(0.001);
        check(wall.at != 0, "the timer at a second the clock stepped towards was held");
    } else {
        check(wall.at == 0 || wall.at >= set_at + 3 - (double)by - 0.02, "the timer at a second ran before the clock reached it");
        thread_canceltimer64(at);
    }
}

static void forward_1(void) { all_kinds_stepped(1); }
static void back_1(void) { all_kinds_stepped(-1); }
static void forward_30(void) { all_kinds_stepped(30); }
static void back_30(void) { all_kinds_stepped(-30); }
static void forward_hour(void) { all_kinds_stepped(3600); }
static void back_hour(void) { all_kinds_stepped(-3600); }

/* A step over a pending timer's ring: a timer set due at once runs at
 * once, and the pending one keeps to its delay. */
static void at_once_over_a_ring(void)
{
    struct mark pending = {0}, at_once = {0};
    double pending_set = steady();
    set(&pending, 8);
    step_the_clock(60);
    double set_at = steady();
    set(&at_once, 0);
    check(ran_within(&at_once, set_at, 1 + slack), "the timer due at once waited past a second");
    check(!ran_within(&pending, set_at, 1 + slack), "the pending timer ran at the step");
    check(pending.at == 0 || pending.at >= pending_set + 7, "the pending timer ran early");
}

/* A step in the millisecond after the ring came, while time(NULL) still
 * shows the second before: the timer due runs within its tick, and a
 * timer set next in its own second. */
static void back_as_it_rings(void)
{
    struct mark a = {0}, b = {0};
    step_back_as_it_rings(&a, 8);
    double set_at = steady();
    a.due -= 8;
    check(ran_within(&a, set_at, 0.5 + slack), "the timer due as the clock stepped back was held");
    set(&b, 1);
    check(ran_within(&b, set_at, 2 + slack), "the timer set after the step did not ring in its second");
}

/* With no call after the step, the ring armed before it comes when the
 * first timer is due by elapsed time, and the dispatch finds the step:
 * the first runs then, and the later one keeps to its delay. */
static void with_no_call(long by)
{
    struct mark a = {0}, later = {0};
    start_of_second();
    double set_at = steady();
    set(&a, 3);
    int32_t later_number = set(&later, 10);
    step_the_clock(by);
    while (a.at == 0 && steady() < set_at + 3 + 1 + slack)
        pause_for(0.001);
    check(a.at != 0, "with no call, the timer was held past its bound");
    check(a.at == 0 || a.at >= set_at + 3 - 0.02, "with no call, the timer ran early");
    pause_for(0.1);
    check(later.at == 0, "with no call, the later timer ran early");
    thread_deletetimer(later_number);
}

static void forward_with_no_call(void) { with_no_call(40); }
static void back_with_no_call(void) { with_no_call(-40); }

/* A step while a periodic timer's callback runs, which reset it: the run
 * after comes by elapsed time from the reset, the step noticed as the
 * callback returns. */
struct stepped_run {
    volatile int64_t handle;
    volatile int runs;
    volatile double reset_at, next_at;
};

static void step_in_run(void *arg)
{
    struct stepped_run *r = arg;
    if (r->runs++ == 0) {
        while (r->handle == 0) {}
        thread_resettimer64(r->handle, 3);
        r->reset_at = steady();
        step_the_clock(30);
    } else if (r->next_at == 0) {
        r->next_at = steady();
    }
}

static void periodic_stepped_in_its_run(void)
{
    struct stepped_run r = {0};
    start_of_second();
    r.handle = thread_setperiodic64(0, 2, step_in_run, &r);
    double set_at = steady();
    while (r.next_at == 0 && steady() < set_at + 3 + 1 + 1 + slack)
        pause_for(0.001);
    thread_canceltimer64(r.handle);
    check(r.next_at != 0, "the run after the reset was held past its bound");
    check(r.next_at == 0 || r.next_at >= r.reset_at + 2 - 0.02, "the run after the reset came early");
}

static const struct {
    const char *name;
    void (*run)(void);
} cases[] = {
    {"forward_1", forward_1},
    {"back_1", back_1},
    {"forward_30", forward_30},
    {"back_30", back_30},
    {"forward_hour", forward_hour},
    {"back_hour", back_hour},
    {"at_a_second_forward", at_a_second_forward},
    {"at_a_second_back", at_a_second_back},
    {"at_once_over_a_ring", at_once_over_a_ring},
    {"back_as_it_rings", back_as_it_rings},
    {"back_during_a_sleep", back_during_a_sleep},
    {"back_during_a_callbacks_sleep", back_during_a_callbacks_sleep},
    {"forward_with_no_call", forward_with_no_call},
    {"back_with_no_call", back_with_no_call},
    {"periodic_stepped_in_its_run", periodic_stepped_in_its_run},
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
