/* SPDX-License-Identifier: MIT */
/* What the test hosts share: blocking SIGALRM, which every host of the
 * library does first in main(), before any thread or timer (the library's
 * own thread alone takes it), and a reading of CLOCK_MONOTONIC. */
#ifndef WAKEQ_TEST_HOST_H
#define WAKEQ_TEST_HOST_H

#include <pthread.h>
#include <signal.h>
#include <time.h>

static inline void block_sigalrm(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

/* CLOCK_MONOTONIC, in seconds. */
static inline double steady(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

#endif
