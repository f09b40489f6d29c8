/* SPDX-License-Identifier: MIT */
/*
 * libwakeq - one-shot and periodic timers of whole seconds for multithreaded
 * programs.
 *
 * Every timer of the process shares the one process alarm (alarm(2) and
 * SIGALRM).  When the library is loaded it starts its own thread, the alarm
 * thread, which alone takes SIGALRM (with sigwait) and alone runs timer
 * callbacks.
 *
 * The contract, what a host must keep and what the library promises in
 * return (SIGALRM blocked in every thread, the process alarm the
 * library's, whole seconds of time(NULL) and the lateness bound, clock
 * steps, fork and exec), is stated once, in wakeq(3); each call's own
 * page, and its comment below, says what the call does.  The first rule,
 * in main() before setting a timer or creating a thread:
 *
 *     sigset_t set;
 *     sigemptyset(&set);
 *     sigaddset(&set, SIGALRM);
 *     pthread_sigmask(SIG_BLOCK, &set, NULL);
 *
 * Include this header from C (C99 or later) or C++.
 */
#ifndef WAKEQ_H
#define WAKEQ_H

#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; wakeq_version() gives the library's, at run
 * time, as WAKEQ_VERSION encodes it: major * 10000 + minor * 100 + patch. */
#define WAKEQ_VERSION_MAJOR 0
#define WAKEQ_VERSION_MINOR 6
#define WAKEQ_VERSION_PATCH 0
#define WAKEQ_VERSION (WAKEQ_VERSION_MAJOR * 10000 + WAKEQ_VERSION_MINOR * 100 + WAKEQ_VERSION_PATCH)

/* The version of the library loaded, encoded as WAKEQ_VERSION; a program
 * may compare the two.  Any thread may call it, at any time. */
int wakeq_version(void);

/* A timer callback.  It runs on the alarm thread, with no lock of the
 * library held, and is given the arg that was passed with its timer.
 * It may call any operation of the library; thread_sleep() there sleeps on
 * the clock and holds up every later timer.  While it runs, no other timer
 * of the process can fire.  The alarm thread blocks every signal but
 * SIGSEGV, SIGBUS, SIGFPE and SIGILL, so that a fault in a callback reaches
 * the host's handler for it (a crash reporter, say). */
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
 * negative delays make the timer due at once: it runs within milliseconds,
 * or, set from a callback, right after that callback.  Due seconds are
 * kept in 64 bits, so timers due after 2038, or set after it, ring on time;
 * such a timer's expire_time shows INT32_MAX.  Timers due in the same
 * second run in the order they were set.
 *
 * Returns the timer's number, 2 or more.  Numbers are handed out in
 * ascending order; after the largest 32-bit value they start again at 2,
 * skipping any number still pending, so no two pending timers ever share
 * one.  On failure returns -1, changes nothing and sets errno:
 *   EINVAL  fn is NULL
 *   ENOMEM  no memory for the timer
 *
 * Any thread may call it, including a timer callback.  It makes no system
 * call when the ring the library has armed already serves its timer; only
 * a timer due sooner arms the alarm (one setitimer(2), two if a host's
 * sooner ring must be put back), and one due at once sends the alarm
 * thread SIGALRM.  Once in each second of time(NULL) it also reads the
 * alarm (getitimer(2)) to notice a host's own alarm calls, and the clocks to
 * notice a step.  It never moves a
 * pending ring later, never blocks except on the library's one mutex, and
 * never calls back into the host. */
int32_t thread_settimer(int32_t delay, timer_callback_t fn, void *arg);

/* Remove the pending timer with this number; its callback will not run.
 * A number that matches no pending timer (never handed out, already rung,
 * already removed) is ignored.  The alarm may still ring for the removed
 * timer, and then nothing runs; the library may look at it again, once a
 * second of time(NULL), as for any call.
 *
 * A timer that the alarm thread has already taken up for running is no
 * longer pending: its callback still runs.
 *
 * Any thread may call it, including a timer callback.  It never blocks
 * except on the library's one mutex. */
void thread_deletetimer(int32_t timer_number);

/* Cancel the pending timer with this number, and say what became of it.
 *
 * Returns 1 when the timer was pending and is now removed: its callback
 * will never run.  Returns 0 when no timer with that number is pending:
 * never handed out, already run, already removed, or running now.  If its
 * callback is running on the alarm thread, it first waits for the callback
 * to return.  So when it returns, the callback is neither pending nor
 * running, and the caller may free what the timer's arg points to:
 *
 *     if (thread_canceltimer(req->timeout) == 0) {
 *         ... the callback ran (or the number was stale) ...
 *     }
 *     free(req);
 *
 * It never waits when called on the alarm thread (from a callback): only
 * one callback runs at a time, so the running one is the caller's own,
 * for which it returns 0 at once.
 *
 * The one deadlock to avoid: the caller must not hold a lock that the
 * callback takes, since it may wait for that callback to return.
 *
 * Any thread may call it.  A number is reused after 2^31 settings; a
 * handle (thread_canceltimer64) never is. */
int thread_canceltimer(int32_t timer_number);

/* Handles.  A handle names one setting for the life of the process: the
 * timer's number in its low 32 bits, and in the high 32 bits how often
 * numbering had gone back (wrapped past INT32_MAX, or been moved back by
 * a host) when it was set.  A stale handle never names a newer timer. */

/* thread_settimer(), returning the new timer's handle, a positive value
 * (its low 32 bits are the number thread_settimer() would have returned);
 * -1 with errno set on failure, as thread_settimer(). */
int64_t thread_settimer64(int32_t delay, timer_callback_t fn, void *arg);

/* thread_canceltimer() by handle: 1 if that very timer was pending and is
 * now removed, else 0, after waiting for its callback if it is running on
 * another thread than the caller's. */
int thread_canceltimer64(int64_t handle);

/* The true due second (time(NULL)'s scale, 64 bits) of the pending timer
 * with this number, or -1 when none is pending.  (A timer due in second -1
 * of 1970, set with a delay of -(time(NULL) + 1), shows -1 too; it is due
 * at once.)  O(1); any thread may call it. */
int64_t thread_timerdue(int32_t timer_number);

/* thread_timerdue() by handle. */
int64_t thread_timerdue64(int64_t handle);

/* Move a pending timer in place: the idle timeout pushed back on every
 * request.  If the timer with this number is pending, it becomes due in
 * second time(NULL) + delay (any delay, as for thread_settimer()), keeps
 * its number and handle, goes behind every timer due no later, as a new
 * setting would, and the call returns 1; a timer due at once, or sooner
 * than the pending ring, gets its ring as a setting does.  Otherwise (it
 * ran, is running, was cancelled or deleted, was never handed out) it
 * returns 0 and changes nothing; the host sets a new timer if it wants one.
 * From a timer's own callback its reset returns 0: it is running, not
 * pending.  No allocation, no new number; a timer that stays the last of
 * its second is not moved at all.
 *
 * Any thread may call it, including a timer callback.  It never blocks
 * except on the library's one mutex. */
int thread_resettimer(int32_t timer_number, int32_t delay);

/* thread_resettimer() by handle: moves that very timer only. */
int thread_resettimer64(int64_t handle, int32_t delay);

/* Set a periodic timer: fn(arg) runs first in second time(NULL) + delay
 * (delay 0 or less: at once), as a one-shot timer's would, then in every
 * period-th second after on that grid (run k is due in first + k *
 * period).  A run never comes twice in one second and missed runs are not
 * made up: when a callback returns late (a slow callback, a step of the
 * clock, a stopped process) the next run is the first second of the grid
 * after the one it returned in.  One handle names every run, as
 * thread_settimer64() gives it; its low half is the number
 * thread_deletetimer() takes.  The record is reused from run to run: no
 * allocation, and no system call beyond what a setting of that second
 * makes.
 *
 * On a periodic timer thread_canceltimer64() returns 1 when that call
 * stopped it, 0 when it was stopped already or never was; if its callback
 * runs on another thread the call waits for it to return, and no run
 * starts after the call has returned; from its own callback it stops it,
 * returns 1 and does not wait.  thread_resettimer64() moves the next run
 * to delay from now, and the grid with it (from its own callback: the run
 * after this one), but never into the second of the last run.
 * thread_deletetimer() stops it, without reporting or waiting.
 * thread_timerdue64() gives the next run's due second while it will run
 * again (while its callback runs: where the next run comes if the callback
 * returned now), -1 once stopped; thread_pendingtimers() counts it once
 * until then.  Its number stays its own while its callback runs.
 * thread_setperiodic64(3) has the whole of it.  Between runs it stands in the list at
 * timer_queue as any timer does; while its callback runs it is off it.  A
 * child of fork() inherits none.
 *
 * Returns the handle, or -1 with errno EINVAL for a period below 1 or a
 * null fn, ENOMEM as for a setting; nothing is set then. */
int64_t thread_setperiodic64(int32_t delay, int32_t period, timer_callback_t fn, void *arg);

/* Sets a one-shot timer due in second `second` of time(NULL): fn(arg)
 * runs on the alarm thread once time(NULL) shows that second, and before
 * it has ended (the lateness bound above); a second already past is due
 * at once.  The timer keeps to the wall clock: a step of it forward past
 * the second runs the timer at once, a step back delays it, as wakeq(3)
 * says of steps.  Returns the handle, as thread_settimer64(); -1 with
 * errno EINVAL for a null fn, or ENOMEM, and nothing set.  Since 0.5.0
 * (symbol version WAKEQ_4); thread_settimerat64(3). */
int64_t thread_settimerat64(int64_t second, timer_callback_t fn, void *arg);

/* How many timers are pending.  O(1); any thread may call it. */
size_t thread_pendingtimers(void);

/* Block the calling thread for t seconds, counted in whole seconds of
 * time(NULL): the sleep may end up to a second short of t, and ends within
 * t + 1 seconds, later only by the time the alarm thread spends in earlier
 * callbacks.  A t of 0 or less
 * returns at once.  Signals handled by the thread do not cut the sleep
 * short, and the thread cannot be cancelled while it sleeps (a pending
 * cancellation acts at its next cancellation point after the sleep).  If no
 * timer can be set (no memory) it sleeps its full time without one.
 *
 * Any thread may call it, several at once.  Called from a timer callback,
 * on the alarm thread, it sleeps on the clock (nanosleep) instead, since no
 * timer could wake it there; every later timer waits meanwhile, as behind
 * any slow callback. */
void thread_sleep(int32_t t);

/* A ready-made callback: posts the POSIX semaphore at s (a sem_t *).  A host
 * may pass it to thread_settimer() to wait for a timer with sem_wait(). */
void thread_timer_wakeup(void *s);

/* ---- Internals, exported for inspection --------------------------------- */

/* Make sure the process alarm rings within the first pending timer's due
 * second: it reads the kernel's alarm and, if nothing is pending or the
 * pending ring would come later than the library's, arms it for the start
 * of that second (for a timer already due, it sends the alarm thread
 * SIGALRM); a sooner ring is left alone.  With no timer pending it leaves
 * the alarm as it is and counts on no ring, so the next setting arms
 * afresh.  Does nothing while the alarm thread is dispatching (it arms as
 * it ends).
 * It also notices a step of the wall clock, as a setting does.
 * thread_settimer() does the same, reading the kernel's alarm once a
 * second; a host may call this after its own alarm() to heal at once.  Must
 * be called without timer_queue_mutex held. */
void thread_timer_setalarm(void);

/* Run every timer that is due, reading time(NULL) afresh for each, until
 * the first pending timer is not due; then arm the alarm for it (again
 * at the short interval of wakeq(3), if CLOCK_REALTIME has begun its
 * second and time(NULL) has not).  Called on the alarm thread for each
 * SIGALRM; a host never calls it. */
void thread_expired_timer(void);

/* Start the timer service.  Runs once, from the library's load-time
 * initializer; a host never calls it. */
void initialize_thread_timer(void);

/* sigwaiter, UnusedSigHandler and _SIGWAIT_TID are historical names, kept
 * because the ABI fixes them. */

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
