/* SPDX-License-Identifier: MIT */
#include <signal.h>
#include <stdio.h>
#include "wakeq.h"

static void ring(void *what) { puts(what); }

int main(void) {
    sigset_t set;  /* first: only the library's thread may take SIGALRM */
    sigemptyset(&set); sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);
    thread_settimer(1, ring, "one second later");
    thread_sleep(2);
}
