/* SPDX-License-Identifier: MIT */
/* A test library, loaded with LD_PRELOAD: it moves the wall clock so that
 * it reads WAKEQ_TEST_CLOCK_AT seconds at load and runs on from there.
 * time() and clock_gettime() on the realtime clocks see the moved clock;
 * the monotonic clocks and the process alarm are left as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static int (*real_clock_gettime)(clockid_t, struct timespec *);
static time_t offset;

__attribute__((constructor)) static void move_the_clock(void)
{
    *(void **)&real_clock_gettime = dlsym(RTLD_NEXT, "clock_gettime");
    const char *at = getenv("WAKEQ_TEST_CLOCK_AT");
    struct timespec now;
    real_clock_gettime(CLOCK_REALTIME, &now);
    if (at)
        offset = (time_t)strtoll(at, NULL, 10) - now.tv_sec;
}

int clock_gettime(clockid_t id, struct timespec *ts)
{
    int r = real_clock_gettime(id, ts);
    if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE))
        ts->tv_sec += offset;
    return r;
}

time_t time(time_t *out)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    if (out)
        *out = now.tv_sec;
    return now.tv_sec;
}
