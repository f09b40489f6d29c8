/* SPDX-License-Identifier: MIT */
#define _POSIX_C_SOURCE 200809L  /* sigset_t and pthread_sigmask under -std=c99 */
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
