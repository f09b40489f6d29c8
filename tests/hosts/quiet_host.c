/* SPDX-License-Identifier: MIT */
/* Settings that need no sooner ring make no system call on the alarm: the
 * library remembers its ring, and reads the kernel's alarm once in each
 * second of time(NULL).  This host counts the library's getitimer() and setitimer()
 * calls by defining both itself.  Exits 0 when all holds. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

static int reads, armings;

/* glibc names the first parameter's type so under _GNU_SOURCE. */
int getitimer(__itimer_which_t which, struct itimerval *value)
{
    int (*real)(__itimer_which_t, struct itimerval *);
    *(void **)&real = dlsym(RTLD_NEXT, "getitimer");
    ++reads;
    return real(which, value);
}

int setitimer(__itimer_which_t which, const struct itimerval *value, struct itimerval *old)
{
    int (*real)(__itimer_which_t, const struct itimerval *, struct itimerval *);
    *(void **)&real = dlsym(RTLD_NEXT, "setitimer");
    ++armings;
    return real(which, value, old);
}

static void nothing(void *arg)
{
    (void)arg;
}

static double steady_ms(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec * 1e3 + (double)now.tv_nsec / 1e6;
}

int main(void)
{
    block_sigalrm();

    enum { settings = 100000 };
    thread_settimer(60, nothing, NULL);
    int armed = armings;
    reads = armings = 0;
    double start = steady_ms();
    time_t first_second = time(NULL);
    for (int i = 0; i < settings; ++i)
        thread_deletetimer(thread_settimer(61 + i % 3600, nothing, NULL));
    int most_reads = (int)(time(NULL) - first_second) + 1;
    double took = steady_ms() - start;

    printf("quiet: %d settings and deletions in %.1f ms: %d getitimer, %d setitimer (first arming: %d)\n",
           settings, took, reads, armings, armed);
    if (armed != 1 || armings != 0 || reads > most_reads) {
        fprintf(stderr, "quiet: expected 1 arming, then none and at most %d reads\n", most_reads);
        return 1;
    }
    return 0;
}
