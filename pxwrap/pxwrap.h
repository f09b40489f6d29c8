/* SPDX-License-Identifier: MIT */
/*
 * libpxwrap - checked thread utilities.
 *
 * SEM_INIT, PTHREAD_ATTR_INIT and PTHREAD_CREATE take the same arguments as
 * sem_init, pthread_attr_init and pthread_create.  They never return a
 * failure: if the call fails, they write one line naming it and the system's
 * reason to standard error and end the process with status 1.  So they
 * always return 0.
 *
 * Include this header from C (C99 or later) or C++.
 */
#ifndef PXWRAP_H
#define PXWRAP_H

#include <pthread.h>
#include <semaphore.h>

#ifdef __cplusplus
extern "C" {
#endif

int SEM_INIT(sem_t *sem, int pshared, unsigned int value);
int PTHREAD_ATTR_INIT(pthread_attr_t *attr);
int PTHREAD_CREATE(pthread_t *thread, const pthread_attr_t *attr,
                   void *(*start_routine)(void *), void *arg);

/* A printable name for thread t: its name (pthread_setname_np; a new thread
 * inherits its creator's), followed for the calling thread by its kernel
 * thread id, as in "worker[12345]".  The text lives in a buffer of the
 * calling thread, valid until its next call.
 *
 * For the calling thread it is async-signal-safe, so a signal handler may
 * use it.  For another thread it reads the name through the system and is
 * not; it gives "?" if the name cannot be read. */
const char *thread_name(pthread_t t);

#ifdef __cplusplus
}
#endif

#endif /* PXWRAP_H */
