/* SPDX-License-Identifier: MIT */
/* A test library, loaded with LD_PRELOAD: it moves the wall clock so that
 * it reads WAKEQ_TEST_CLOCK_AT seconds at load and runs on from there.
 * time() and clock_gettime() on the realtime clocks see the moved clock;
 * the monotonic clocks and the process alarm are left as they are.
 *
 * WAKEQ_TEST_TIME_LAG_US makes time() and CLOCK_REALTIME_COARSE show the
 * clock as it was that long ago, as a kernel tick does, and a host may
 * step the clock at a moment of its choosing with fake_clock_step(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static int (*real_clock_gettime)(clockid_t, struct timespec *);
static time_t offset;  /* read and stepped with __atomic: threads read it while one steps */
static long lag_ns;

__attribute__((constructor)) static void move_the_clock(void)
{
    *(void **)&real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
    const char *at = getenv("WAKEQ_TEST_CLOCK_AT");
    const char *lag = getenv("WAKEQ_TEST_TIME_LAG_US");
    struct timespec now;
    real_clock_gettime(CLOCK_REALTIME, &now);
    if (at)
        __atomic_store_n(&offset, (time_t)strtoll(at, NULL, 10) - now.tv_sec, __ATOMIC_RELAXED);
    if (lag)
        lag_ns = strtol(lag, NULL, 10) * 1000;
}

/* Steps the wall clock by `seconds`, as settimeofday() would. */
void fake_clock_step(long seconds)
{
    __atomic_add_fetch(&offset, (time_t)seconds, __ATOMIC_RELAXED);
}

static void lag_behind(struct timespec *ts)
{
    ts->tv_nsec -= lag_ns;
    while (ts->tv_nsec < 0) {
        ts->tv_nsec += 1000000000;
        ts->tv_sec -= 1;
    }
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    clockid_t read = id == CLOCK_REALTIME_COARSE ? CLOCK_REALTIME : id;
    int r = real_clock_gettime(read, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += __atomic_load_n(&offset, __ATOMIC_RELAXED);
    if (r == 0 && id == CLOCK_REALTIME_COARSE)
        lag_behind(ts);
    return r;
}

time_t time(time_t *out)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (out)
        *out = now.tv_sec;
    return now.tv_sec;
}
