// SPDX-License-Identifier: MIT
/*
 * Who the alarm thread is: private to libwakeq, installed with nothing.
 *
 * The exported _SIGWAIT_TID names it to hosts; the library keeps its own
 * copy, which a host's write to the exported one cannot move, for the
 * kicks it sends (ring.h); and each thread knows by a thread-local flag
 * whether it is the alarm thread, for the lock's precedence
 * (queue_lock.h) and for the calls a callback makes.
 */
#ifndef WAKEQ_ALARM_THREAD_H
#define WAKEQ_ALARM_THREAD_H

#include "wakeq.h"
#include "thread_safety.h"

#include <pthread.h>

namespace {

/* Written at start-up and in a fork child, before any kick can be sent. */
CONSTANT_INIT pthread_t alarm_thread;

/* True on the alarm thread alone, from its first instruction on: every
 * taking there, the dispatch's and its callbacks' calls alike, goes first. */
CONSTANT_INIT thread_local bool alarm_thread_here __attribute__((tls_model("initial-exec")));

/* Names `tid` the alarm thread, to hosts and to the library. */
void name_alarm_thread(pthread_t tid)
{
    _SIGWAIT_TID = tid;
    alarm_thread = tid;
}

} // namespace

#endif /* WAKEQ_ALARM_THREAD_H */
