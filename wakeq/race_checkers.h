// SPDX-License-Identifier: MIT
/*
 * What the race checkers must be told: private to wakeq.cpp, installed
 * with nothing.  Valgrind's (helgrind, drd) do not know C++ atomics, nor
 * that a semaphore's memory may be reused once its waiter has returned.
 * Their requests do nothing unless the program runs under valgrind; built
 * without them (WAKEQ_RACE_CHECKERS, which the build sets), they compile
 * to nothing.  ThreadSanitizer is told one thing, below.
 */
#ifndef WAKEQ_RACE_CHECKERS_H
#define WAKEQ_RACE_CHECKERS_H

#include <semaphore.h>

#if WAKEQ_RACE_CHECKERS
#include <valgrind/drd.h>
#include <valgrind/helgrind.h>
#else
#define VALGRIND_HG_DISABLE_CHECKING(addr, len)
#define VALGRIND_HG_ENABLE_CHECKING(addr, len)
#define VALGRIND_HG_CLEAN_MEMORY(addr, len)
#define DRD_IGNORE_VAR(x)
#define DRD_STOP_IGNORING_VAR(x)
#endif

/* ThreadSanitizer sees a sem_post() as a release and a sem_wait() as an
 * acquire, but it does not know sem_clockwait(): a waiter that took a
 * post that way tells it, through its runtime's entry, which only a
 * program built with it defines. */
extern "C" void __tsan_acquire(void *addr) __attribute__((weak));

inline void tell_race_checkers_taken(sem_t *s)
{
    /* Only a ThreadSanitizer build has it, and no coverage build is one. */
    if (__tsan_acquire)     // GCOVR_EXCL_BR_LINE
        __tsan_acquire(s);  // GCOVR_EXCL_LINE
}

#endif /* WAKEQ_RACE_CHECKERS_H */
