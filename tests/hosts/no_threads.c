/* SPDX-License-Identifier: MIT */
/* A test library, loaded with LD_PRELOAD: no thread can be created, as
 * when a process has reached its limit. */
#include <errno.h>
#include <pthread.h>

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    (void)thread;
    (void)attr;
    (void)start;
    (void)arg;
    return EAGAIN;
}
