/* SPDX-License-Identifier: MIT */
/* A host written in C: the header compiles as strict C99, the library links
 * and works.  It sets a hundred timers, deletes half of them, sleeps until
 * the rest have rung, and exits 0 if all went as it should.  Run under
 * valgrind too, to show that nothing is left allocated. */
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "wakeq.h"
#include "host.h"

enum { timers = 100 };
static int rang[timers];

static void ring(void *arg)
{
    ++*(int *)arg;
}

int main(void)
{
    block_sigalrm();

    int32_t numbers[timers];
    time_t begun = time(NULL);
    for (int i = 0; i < timers; ++i)
        numbers[i] = thread_settimer(1 + i % 2, ring, &rang[i]);
    for (int i = 0; i < timers; i += 2)
        thread_deletetimer(numbers[i]);
    thread_sleep(2);  /* set after all the timers, due no sooner than any */

    int wrong = numbers[0] != 2 || time(NULL) < begun + 2 || timer_queue->next != NULL
                || wakeq_version() != WAKEQ_VERSION;
    for (int i = 0; i < timers; ++i)
        wrong |= rang[i] != i % 2;
    if (wrong)
        return 1;
    puts("c host: 50 timers rang, 50 deleted, sleep ended");
    return 0;
}
