/* SPDX-License-Identifier: MIT */
/* What every host of the library does first in main(), before any thread
 * or timer: block SIGALRM, which the library's own thread alone takes. */
#ifndef WAKEQ_TEST_BLOCK_SIGALRM_H
#define WAKEQ_TEST_BLOCK_SIGALRM_H

#include <pthread.h>
#include <signal.h>

static void block_sigalrm(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
}

#endif
