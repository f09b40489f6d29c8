/* SPDX-License-Identifier: MIT */
/* A multithreaded host that loads the library with dlopen(), closes it
 * with timers pending, and expects them to ring all the same. */
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include "wakeq.h"
#include "host.h"

static sem_t rang;

static void ring(void *arg)
{
    (void)arg;
    sem_post(&rang);
}

/* Never returns, so a second thread exists through dlopen() and dlclose(); it ends with the
   process when main returns. */
static void *idle(void *arg)
{
    (void)arg;
    for (;;)
        pause();
    return NULL;
}

static int fail(const char *what)
{
    fprintf(stderr, "dlopen host: %s\n", what);
    return 1;
}

int main(int argc, char **argv)
{
    block_sigalrm();
    pthread_t t;
    /* Created after block_sigalrm(), so the thread inherits a mask with SIGALRM blocked. */
    pthread_create(&t, NULL, idle, NULL);
    sem_init(&rang, 0, 0);

    if (argc != 2)
        return fail("usage: dlopen_host LIBRARY");
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return fail(dlerror());
    /* dlsym() gives the address of the variable, itself a pointer, so the check below tests both
       levels before it reads expire_time. */
    timer_queue_t **queue = (timer_queue_t **)dlsym(lib, "timer_queue");
    int32_t (*set_timer)(int32_t, timer_callback_t, void *);
    *(void **)&set_timer = dlsym(lib, "thread_settimer");
    if (!queue || !*queue || (*queue)->expire_time != -1 || !set_timer)
        return fail("start-up did not run at dlopen");

    set_timer(1, ring, NULL);
    set_timer(2, ring, NULL);
    if (dlclose(lib) != 0)
        return fail(dlerror());

    /* sem_timedwait() takes an absolute time, so both waits share one limit: set at second 100,
       the timers are due about 101 and 102, and the waits give up at 105. */
    struct timespec deadline = {time(NULL) + 5, 0};
    for (int i = 0; i < 2; ++i)
        if (sem_timedwait(&rang, &deadline) != 0)
            return fail("a timer did not ring after dlclose");
    puts("dlopen host: timers rang after dlclose");
    return 0;
}
