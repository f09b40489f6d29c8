/* SPDX-License-Identifier: MIT */
/* For a test host that must see the library about to sleep at the lock's
 * gate: the library's futex calls go through syscall(), and this defines
 * the host's own, which calls the host's on_library_sleep() before each
 * timed FUTEX_WAIT (the gate's are the library's only timed ones; the wait
 * for the alarm thread has no end) and then passes the call on to the C
 * library's.  Include it in one file of the host, which defines
 * on_library_sleep(). */
#ifndef WAKEQ_TESTS_FUTEX_WAIT_HOOK_H
#define WAKEQ_TESTS_FUTEX_WAIT_HOOK_H

#include <dlfcn.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/syscall.h>

static void on_library_sleep(void);

long syscall(long number, ...)
{
    va_list ap;
    long arg[6];
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        arg[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_futex && (arg[1] & FUTEX_CMD_MASK) == FUTEX_WAIT && arg[3] != 0)
        on_library_sleep();
    long (*next)(long, ...);
    *(void **)&next = dlsym(RTLD_NEXT, "syscall");
    return next(number, arg[0], arg[1], arg[2], arg[3], arg[4], arg[5]);
}

#endif
