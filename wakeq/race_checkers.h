// SPDX-License-Identifier: MIT
/*
 * What valgrind's race checkers (helgrind, drd) must be told: private to
 * wakeq.cpp, installed with nothing.  They do not know C++ atomics, nor that
 * a semaphore's memory may be reused once its waiter has returned.  The
 * requests do nothing unless the program runs under valgrind; built
 * without them (WAKEQ_RACE_CHECKERS, which the build sets), they compile
 * to nothing.
 */
#ifndef WAKEQ_RACE_CHECKERS_H
#define WAKEQ_RACE_CHECKERS_H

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

#endif /* WAKEQ_RACE_CHECKERS_H */
