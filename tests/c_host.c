/* A host written in C: the header compiles as strict C99, the library links
 * and works.  Exits 0 when a timer has rung and a sleep has ended. */
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include "wakeq.h"

static int rang;

static void ring(void *arg)
{
    rang = *(int *)arg;
}

int main(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, NULL);

    static int value = 42;
    time_t begun = time(NULL);
    if (thread_settimer(1, ring, &value) != 2)
        return 1;
    thread_sleep(2);  /* set after the ring, due a second later */
    if (rang != 42 || time(NULL) < begun + 2 || timer_queue->next != NULL)
        return 1;
    puts("c host: timer rang, sleep ended");
    return 0;
}
