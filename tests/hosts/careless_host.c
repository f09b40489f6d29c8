/* SPDX-License-Identifier: MIT */
/* A program that created its threads before it blocked SIGALRM: four idle
 * threads that never call the library leave it unblocked, and a ring that
 * reaches one of them ends the process.  The library must name each on
 * standard error before its first ring can reach them, though none calls
 * it (each has run, and has its mask, before main goes on): main sets a timer due in two seconds, whose ring the library arms, and
 * the callback says when it ran.  tests/hosts/careless.sh reads the
 * order of the lines. */
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <stdio.h>
#include <unistd.h>

#include "wakeq.h"
#include "host.h"

enum { careless_threads = 4 };

static sem_t rang, started;

static void *idle(void *arg)
{
    (void)arg;
    sem_post(&started);
    pause();
    return NULL;
}

/* A thread that blocks every signal, the C library's own among them, as
 * one that pthread_create() made and that has not run yet does: not
 * careless, and looked at again at the next arming. */
static void *blocks_all(void *arg)
{
    (void)arg;
    unsigned long all = ~0UL;
    syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, NULL, sizeof all);
    sem_post(&started);
    pause();
    return NULL;
}

/* A thread made after the ring, with SIGALRM blocked as main has it: the
 * number of threads changes, and the next arming looks at them all again,
 * naming none twice. */
static void *careful(void *arg)
{
    (void)arg;
    sem_post(&started);
    pause();
    return NULL;
}

static void ring(void *arg)
{
    (void)arg;
    static const char line[] = "careless host: the ring came\n";
    (void)!write(STDERR_FILENO, line, sizeof line - 1);
    sem_post(&rang);
}

int main(void)
{
    pthread_t t[careless_threads];
    sem_init(&started, 0, 0);
    for (int i = 0; i < careless_threads; ++i) {
        pthread_create(&t[i], NULL, idle, NULL);
        char name[16];
        snprintf(name, sizeof name, "idle-%d", i);
        pthread_setname_np(t[i], name);
    }
    pthread_t blocking;
    pthread_create(&blocking, NULL, blocks_all, NULL);
    for (int i = 0; i < careless_threads + 1; ++i)
        while (sem_wait(&started) != 0) {}
    block_sigalrm();
    sem_init(&rang, 0, 0);
    thread_settimer(2, ring, NULL);
    while (sem_wait(&rang) != 0) {}
    pthread_t later;
    pthread_create(&later, NULL, careful, NULL);
    while (sem_wait(&started) != 0) {}
    thread_settimer(60, ring, NULL);
    return 0;
}
