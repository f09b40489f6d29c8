/* SPDX-License-Identifier: MIT */
/* For a test host that must see the library about to sleep in its lock:
 * the library's futex calls go through syscall(), and this defines the
 * host's own, which calls the host's on_library_sleep() with the timeout
 * before each timed FUTEX_WAIT, passes the call on to the C library's, and
 * then calls on_library_woke() with the timeout and whether the wait ended
 * by it.  The timed ones are the lock's: a turn's at the gate, a
 * sleeper's until the watch passes, and the watcher's between two looks,
 * the one under a millisecond (the wait for the alarm thread has no end).
 * Include it in one file of the host, which defines both. */
#ifndef WAKEQ_TESTS_FUTEX_WAIT_HOOK_H
#define WAKEQ_TESTS_FUTEX_WAIT_HOOK_H

#include <dlfcn.h>
#include <errno.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <time.h>

static void on_library_sleep(const struct timespec *timeout);
static void on_library_woke(const struct timespec *timeout, int timed_out);

long syscall(long number, ...)
{
    va_list ap;
    long arg[6];
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        arg[i] = va_arg(ap, long);
    va_end(ap);
    const struct timespec *timeout = NULL;
    if (number == SYS_futex && (arg[1] & FUTEX_CMD_MASK) == FUTEX_WAIT && arg[3] != 0)
        timeout = (const struct timespec *)arg[3];
    if (timeout)
        on_library_sleep(timeout);
    long (*next)(long, ...);
    *(void **)&next = dlsym(RTLD_NEXT, "syscall");
    long result = next(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
    if (timeout) {
        int err = errno;
        on_library_woke(timeout, result == -1 && err == ETIMEDOUT);
        errno = err;
    }
    return result;
}

#endif
