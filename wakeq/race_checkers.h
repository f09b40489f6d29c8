// SPDX-License-Identifier: MIT
/*
 * What valgrind's race checkers (helgrind, drd) must be told: private to
 * wakeq.cpp, installed with nothing.  They do not know C++ atomics, nor that
 * a semaphore's memory may be reused once its waiter has returned.  The
 * requests do nothing unless the program runs under valgrind, and where
 * valgrind's headers are not at hand they compile to nothing.
 */
#ifndef WAKEQ_RACE_CHECKERS_H
#define WAKEQ_RACE_CHECKERS_H

#if __has_include(<valgrind/helgrind.h>)
#include <valgrind/drd.h>
#include <valgrind/helgrind.h>
#else
#define VALGRIND_HG_DISABLE_CHECKING(addr, len)
#define VALGRIND_HG_ENABLE_CHECKING(addr, len)
#define VALGRIND_HG_CLEAN_MEMORY(addr, len)
#define DRD_IGNORE_VAR(x)
#define DRD_STOP_IGNORING_VAR(x)
#endif

#endif /* WAKEQ_RACE_CHECKERS_H */
