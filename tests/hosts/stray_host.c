/* SPDX-License-Identifier: MIT */
/* The handler's line on standard output, as the process had it at load:
 * a SIGALRM that reaches a thread which does not block it ("stray"), or
 * a host's own call of the exported handler with the most negative
 * number ("negative"), which the line carries whole.  The process ends
 * with status 1 either way; ctest reads the line. */
#define _GNU_SOURCE
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include "wakeq.h"
#include "host.h"

static void *stray(void *arg)
{
    (void)arg;
    pthread_setname_np(pthread_self(), "stray");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
    raise(SIGALRM);
    return NULL;
}

int main(int argc, char **argv)
{
    block_sigalrm();
    if (argc > 1 && strcmp(argv[1], "negative") == 0)
        UnusedSigHandler(INT_MIN);
    pthread_t t;
    pthread_create(&t, NULL, stray, NULL);
    pthread_join(t, NULL);
    return 0;
}
