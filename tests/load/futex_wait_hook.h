/* SPDX-License-Identifier: MIT */
/* For a test host that must see the library about to sleep in its lock:
 * the library's futex calls go through syscall(), and this defines the
 * host's own, which calls the host's on_library_sleep() with the timeout
 * before each timed FUTEX_WAIT, and then passes the call on to the C
 * library's.  The timed ones are the lock's: a turn's at the gate, a
 * sleeper's until the watch passes, and the watcher's between two looks,
 * the one under a millisecond (the wait for the alarm thread has no end).
 * Include it in one file of the host, which defines on_library_sleep(). */
#ifndef WAKEQ_TESTS_FUTEX_WAIT_HOOK_H
#define WAKEQ_TESTS_FUTEX_WAIT_HOOK_H

#include <dlfcn.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>

static void on_library_sleep(const struct timespec *timeout);

long syscall(long number, ...)
{
    va_list ap;
    long arg[6];
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        arg[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_futex && (arg[1] & FUTEX_CMD_MASK) == FUTEX_WAIT && arg[3] != 0)
        on_library_sleep((const struct timespec *)arg[3]);
    long (*next)(long, ...);
    *(void **)&next = dlsym(RTLD_NEXT, "syscall");
    return next(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
}

#endif
