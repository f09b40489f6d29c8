/* SPDX-License-Identifier: MIT */
/* A host that knows libwakeq only as installed: a timer rings, a sleep
 * returns.  Exits 0 when both happened. */
#include <signal.h>
#include <stdio.h>

#include <wakeq.h>

static volatile int rang;

static void ring(void *arg)
{
    (void)arg;
    rang = 1;
}

int main(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    if (thread_settimer(1, ring, NULL) < 2)
        return 1;
    thread_sleep(2);
    if (!rang)
        return 1;
    puts("consumer: timer rang, sleep returned");
    return 0;
}
