/* SPDX-License-Identifier: MIT */
/*
 * libwakeq - one-shot timers of whole seconds for multithreaded programs.
 *
 * Every timer of the process shares the one process alarm (alarm(2) and
 * SIGALRM).  When the library is loaded it starts its own thread, the alarm
 * thread, which alone takes SIGALRM (with sigwait) and alone runs timer
 * callbacks.
 *
 * The host's side of the contract: every thread of the host keeps SIGALRM
 * blocked.  Block it in main() before setting a timer or creating a thread,
 * so that every later thread inherits the mask:
 *
 *     sigset_t set;
 *     sigemptyset(&set);
 *     sigaddset(&set, SIGALRM);
 *     pthread_sigmask(SIG_BLOCK, &set, NULL);
 *
 * A SIGALRM that reaches a thread that does not block it ends the process
 * (see UnusedSigHandler).
 *
 * The process alarm is the library's.  A host's own alarm() or
 * setitimer(ITIMER_REAL) shares the one timer with it: a ring the host sets
 * later than the library needs is replaced by the next setting or dispatch;
 * a sooner one stays, and runs a dispatch that finds nothing due and arms
 * the alarm again; alarm(0) silences the library until the next
 * thread_settimer().
 *
 * Time is read from the wall clock, time(NULL), in whole seconds.  The
 * lateness bound: while the host keeps to this contract, a timer runs
 * before its due second has ended (a timer set already due, within a second
 * of its setting), however often other threads set and delete timers; it is
 * later only by the callbacks that run before it and by the wait for a
 * processor.  thread_sleep(t) returns within t + 1 seconds on the same
 * terms.
 *
 * fork() waits for timer_queue_mutex, so a child finds the queue whole and
 * the lock free: it may read its copy of the queue (with the lock held),
 * exec or _exit, but not set or delete timers or sleep, since it has no
 * alarm thread and nothing rings there.  Never fork while holding the lock.
 * The alarm survives exec: a process that calls exec itself with timers
 * pending (a fork child starts with no alarm) should call alarm(0) first
 * unless the new program blocks SIGALRM too.  The blocked SIGALRM is
 * inherited by a child and by a program it execs.
 *
 * Include this header from C (C99 or later) or C++.
 */
#ifndef WAKEQ_H
#define WAKEQ_H

#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A timer callback.  It runs on the alarm thread, with no lock of the
 * library held, and is given the arg that was passed with its timer.
 * It may call thread_settimer() and thread_deletetimer().  It must not call
 * thread_sleep(): the alarm thread would wait for a wake-up that only it can
 * deliver.  While it runs, no other timer of the process can fire. */
typedef void (*timer_callback_t)(void *arg);

/* A pending timer.  The library allocates and releases every record; a host
 * only ever reads them, walking timer_queue with timer_queue_mutex held. */
typedef struct timer_struct_def {
    int32_t expire_time;            /* due at this time(NULL) second; after
                                       2038, INT32_MAX (the library keeps
                                       the true second, in 64 bits) */
    int32_t number;                 /* handed to the caller, 2 or more */
    timer_callback_t fn;
    void *arg;
    struct timer_struct_def *next;  /* the next timer due, or NULL */
} timer_queue_t;

/* ---- Operations for host threads ---------------------------------------- */

/* Set a one-shot timer: fn(arg) runs on the alarm thread once time(NULL)
 * has reached the current second plus delay, and before that second has
 * ended (the lateness bound above).  Any delay is accepted; zero and
 * negative delays make the timer due at once (it rings within a second).
 * Due seconds are kept in 64 bits, so timers due after 2038, or set after
 * it, ring on time; such a timer's expire_time shows INT32_MAX.  Timers due
 * in the same second run in the order they were set.
 *
 * Returns the timer's number, 2 or more.  Numbers are handed out in
 * ascending order; after the largest 32-bit value they start again at 2,
 * skipping any number still pending, so no two pending timers ever share
 * one.  On failure returns -1, changes nothing and sets errno:
 *   EINVAL  fn is NULL
 *   ENOMEM  no memory for the timer
 *
 * Any thread may call it, including a timer callback.  It reads the
 * process alarm (one getitimer(2) call, without the lock) and, only if
 * nothing is pending or the pending ring would come after the first timer's
 * due second, arms it for the start of that second (one setitimer(2) call
 * more); it never moves a pending ring later.  If a timer set earlier is
 * due and no ring is pending, it sends SIGALRM to the alarm thread instead.
 * It never blocks except on the library's one mutex, and never calls back
 * into the host. */
int32_t thread_settimer(int32_t delay, timer_callback_t fn, void *arg);

/* Remove the pending timer with this number; its callback will not run.
 * A number that matches no pending timer (never handed out, already rung,
 * already removed) is ignored.  The alarm is left as it is: if it rings for
 * a removed timer, nothing runs.
 *
 * A timer that the alarm thread has already taken up for running is no
 * longer pending: its callback still runs.
 *
 * Any thread may call it, including a timer callback.  It never blocks
 * except on the library's one mutex. */
void thread_deletetimer(int32_t timer_number);

/* Block the calling thread for t seconds, counted in whole seconds of
 * time(NULL): the sleep may end up to a second short of t, and ends within
 * t + 1 seconds, later only by the time the alarm thread spends in earlier
 * callbacks.  A t of 0 or less
 * returns at once.  Signals handled by the thread do not cut the sleep
 * short, and the thread cannot be cancelled while it sleeps (a pending
 * cancellation acts at its next cancellation point after the sleep).  If no
 * timer can be set (no memory) it sleeps its full time without one.
 *
 * Any host thread may call it, several at once.  Never call it from a timer
 * callback. */
void thread_sleep(int32_t t);

/* A ready-made callback: posts the POSIX semaphore at s (a sem_t *).  A host
 * may pass it to thread_settimer() to wait for a timer with sem_wait(). */
void thread_timer_wakeup(void *s);

/* ---- Internals, exported for inspection --------------------------------- */

/* Make sure the process alarm rings within the first pending timer's due
 * second (within a second from now, for a timer already due): if nothing is
 * pending or the pending ring would come later, it arms the alarm for the
 * start of that second (one second ahead, for a timer already due), and
 * otherwise leaves it alone.  Does nothing if no
 * timer is pending.  thread_settimer() calls it.  Must be called without
 * timer_queue_mutex held. */
void thread_timer_setalarm(void);

/* Run every timer that is due, in passes until the first pending timer is
 * not due, then arm the alarm for it as thread_timer_setalarm() does.
 * Called on the alarm thread for each SIGALRM; a host never calls it. */
void thread_expired_timer(void);

/* Start the timer service.  Runs once, from the library's load-time
 * initializer; a host never calls it. */
void initialize_thread_timer(void);

/* Body of the alarm thread; never returns.  A host never calls it. */
void *sigwaiter(void *arg);

/* Create the empty queue; run once by the alarm thread during start-up. */
void initialize_timer(void);

/* The process's SIGALRM handler.  It runs only if SIGALRM reaches a thread
 * that does not block it: it writes
 *     "Got SIGALRM (14) in handler for thread NAME?!\n"
 * to standard output and ends the process with status 1.  Async-signal-safe. */
void UnusedSigHandler(int signo);

/* Head of the queue: a permanent record that never fires (expire_time -1).
 * The pending timers follow it, soonest first; among timers due in the same
 * second, the one set first comes first.  Set once during start-up. */
extern timer_queue_t *timer_queue;

/* The number most recently handed out; 1 before the first timer. */
extern int32_t timer_number;

/* Guards the queue's links and records and timer_number.  Hold it only to
 * read them; never call into the library or fork() while holding it. */
extern pthread_mutex_t timer_queue_mutex;

/* The start-up handshake between the loading thread and the alarm thread. */
extern sem_t timer_sema;

/* The alarm thread's id. */
extern pthread_t _SIGWAIT_TID;

#ifdef __cplusplus
}
#endif

#endif /* WAKEQ_H */
