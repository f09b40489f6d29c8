// SPDX-License-Identifier: MIT
// libpxwrap: the checked thread utilities that libwakeq starts up with.
//
// A failure of any of these calls leaves its caller with nothing sensible to
// do, so each one reports the call and the reason and ends the process.

#pragma GCC visibility push(default)
#include "pxwrap.h"
#pragma GCC visibility pop

#include "signal_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// initial-exec keeps the access free of the lazy TLS allocation that a
// signal handler must not trigger.
thread_local char name_buf[thread_name_size] __attribute__((tls_model("initial-exec")));

int check(int err, const char *call)
{
    if (err != 0) {
        errno = err;
        perror(call);
        exit(1);
    }
    return 0;
}

} // namespace

int SEM_INIT(sem_t *sem, int pshared, unsigned int value)
{
    return check(sem_init(sem, pshared, value) == 0 ? 0 : errno, "SEM_INIT: sem_init");
}

int PTHREAD_ATTR_INIT(pthread_attr_t *attr)
{
    return check(pthread_attr_init(attr), "PTHREAD_ATTR_INIT: pthread_attr_init");
}

int PTHREAD_CREATE(pthread_t *thread, const pthread_attr_t *attr,
                   void *(*start_routine)(void *), void *arg)
{
    return check(pthread_create(thread, attr, start_routine, arg),
                 "PTHREAD_CREATE: pthread_create");
}

const char *thread_name(pthread_t t)
{
    if (!pthread_equal(t, pthread_self())) {
        /* It fails only for a thread gone, which no test may name. */
        if (pthread_getname_np(t, name_buf, thread_name_size) != 0)  // GCOVR_EXCL_BR_LINE
            strcpy(name_buf, "?");                                   // GCOVR_EXCL_LINE
        return name_buf;
    }
    char comm[16] = "";
    prctl(PR_GET_NAME, comm);
    char *p = stpcpy(name_buf, comm);
    *p++ = '[';
    p = put_decimal(p, gettid());
    *p++ = ']';
    *p = '\0';
    return name_buf;
}
