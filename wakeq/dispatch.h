// SPDX-License-Identifier: MIT
/*
 * The dispatch and the alarm thread: private to wakeq.cpp, installed with
 * nothing.
 *
 * This header owns the alarm thread's start (at load, and in a child of
 * fork() at its first setting), its wait for SIGALRM, the dispatch of due
 * timers, and the handler that a SIGALRM reaching a host thread runs.
 *
 * The alarm thread is created with every signal blocked, opens only the
 * four a fault raises, so that a fault in a callback reaches the host's
 * handler, and alone waits for SIGALRM, synchronously, in sigwait().  The
 * dispatch takes the lock ahead of the host threads (queue_lock.h), takes
 * the first due timer off, marks it running (periodic.h), lets go, frees a
 * one-shot timer's record and runs the callback, and goes on while
 * time(NULL), read afresh each time, shows a timer due.  Its last locked
 * step arms the alarm for the first timer left.
 */
#ifndef WAKEQ_DISPATCH_H
#define WAKEQ_DISPATCH_H

#include "alarm_thread.h"
#include "clock_steps.h"
#include "coverage_counts.h"
#include "numbers.h"
#include "periodic.h"
#include "probes.h"
#include "pxwrap.h"
#include "queue.h"
#include "queue_guard.h"
#include "ring.h"
#include "signal_text.h"
#include "standard_fds.h"
#include "wakeq.h"
#include "thread_safety.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <semaphore.h>
#include <unistd.h>

namespace {

/* Each timer the dispatch takes leaves its chain by a walk from the chain's
 * head.  Timers set in the order they fall due leave in that order, and
 * the head is then often a record set after the one taken, cold in the
 * cache, and with many due the dispatch would wait for that miss at every
 * step.  So each step asks for the chain of the timer it will take prefetch_distance
 * steps later (the list's next links, set in order, are mostly warm), and
 * the miss overlaps the steps between. */
constexpr int prefetch_distance = 4;

void prefetch_ahead() REQUIRES(queue_lock)
{
    timer_record *t = first_pending();
    for (int i = 1; t && i < prefetch_distance; ++i)
        t = record_of(t->q.next);
    if (t)
        prefetch_chain(t->q.number);
}

/* The new thread inherits the mask it is created with: every signal
 * blocked, so that no handler runs on it before it has set its own. */
pthread_t create_alarm_thread()
{
    pthread_attr_t attr;
    pthread_t tid;
    sigset_t all, caller_mask;

    PTHREAD_ATTR_INIT(&attr);
    (void)pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    PTHREAD_CREATE(&tid, &attr, sigwaiter, nullptr);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    pthread_attr_destroy(&attr);
    return tid;
}

/* Set in a child of fork() until its first setting has started the
 * child's alarm thread.  Written under timer_queue_mutex, read without. */
CONSTANT_INIT std::atomic<bool> alarm_thread_missing{false};

/* The one thread start under the lock, once in a child: it allocates, but
 * no other operation of the child can have a timer to wait for yet. */
void start_missing_alarm_thread()
{
    queue_guard held(table_array::none);
    /* Not started by a setting that came first: a race of two settings. */
    if (alarm_thread_missing.load(std::memory_order_relaxed)) {  // GCOVR_EXCL_BR_LINE
        name_alarm_thread(create_alarm_thread());
        alarm_thread_missing.store(false, std::memory_order_relaxed);
    }
}

/* What a host that let SIGALRM reach one of its threads must do, said by
 * the handler after the thread's name. */
constexpr char stray_alarm_help[] =
    ", which does not block it, and the process ends: block SIGALRM in main before any thread or timer"
    " (wakeq(3), The signal contract)\n";

/* The wrappers end the process on a failure with a line of their own; this
 * says, after it, whose start-up that was. */
CONSTANT_INIT bool starting;

void say_whose_start_up_failed()
{
    if (starting) {
        if (still_as_loaded(STDERR_FILENO))
            fputs("libwakeq: could not start its alarm thread; the process ends\n", stderr);
        write_coverage_counts();
    }
}

void sem_wait_until_posted(sem_t *s)
{
    while (sem_wait(s) != 0) {}
}

/* At load: starts the alarm thread, and returns once it has named itself
 * and made the queue, which it does before it posts timer_sema. */
void start_alarm_thread()
{
    starting = true;
    atexit(say_whose_start_up_failed);
    SEM_INIT(&timer_sema, 0, 0);
    queue_guard held(table_array::none);
    create_alarm_thread();
    sem_wait_until_posted(&timer_sema);
    starting = false;
}

/* In a child of fork(): a child that forked in a callback goes on with the
 * dispatch on the forking thread, now its alarm thread; any other starts
 * one at its first setting. */
void alarm_thread_forget_in_child()
{
    if (alarm_thread_here)
        note_alarm_thread_tid();
    else
        alarm_thread_missing.store(true, std::memory_order_relaxed);
}

} // namespace

/* Runs every timer that time(NULL) shows due, read afresh for each, so one
 * that falls due while others run, or that a callback sets due at once,
 * runs in this dispatch too.  Settings meanwhile leave the ring to it
 * (ring_leave_to_dispatch): it arms for the first timer left as its last step. */
void thread_expired_timer()
{
    for (;;) {
        queue_guard held(table_array::none);
        ring_leave_to_dispatch();
        time_t now = time(nullptr);
        follow_clock_step(now);
        timer_record *stopped = callback_returned(now);
        timer_record *first = first_pending();
        if (!first || first->due > now) {
            ring_settle(first_due());
            held.unlock();
            free(stopped);
            return;
        }
        withdraw(first);
        prefetch_ahead();
        callback_starts(first, now);
        held.unlock();
        free(stopped);
        int32_t number = first->q.number;
        WAKEQ_PROBE(callback_start, number, seconds_between(now, first->due));
        timer_callback_t fn = first->q.fn;
        void *arg = first->q.arg;
        if (!periodic(first))
            free(first);
        fn(arg);
        WAKEQ_PROBE(callback_end, number);
    }
}

void *sigwaiter(void *)
{
    static struct sigaction action;
    sigset_t set;

    alarm_thread_here = true;
    note_alarm_thread_tid();

    action.sa_handler = UnusedSigHandler;
    sigaction(SIGALRM, &action, nullptr);
    /* A fault in a callback raises its signal on this thread, and a
     * blocked one would kill the process past the host's handler (a crash
     * reporter, say): those four stay open.  Every other signal is for the
     * host's threads. */
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigdelset(&set, fault);
    pthread_sigmask(SIG_SETMASK, &set, nullptr);
    if (!timer_queue)
        initialize_timer();  /* at load; a child of fork() has its queue */

    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    for (;;) {
        int sig;
        int err = sigwait(&set, &sig);
        /* sigwait() fails only for a set with an invalid signal, and takes
         * none but the set's: a test can reach neither of these reports. */
        if (err != 0) {                   // GCOVR_EXCL_BR_LINE
            errno = err;                  // GCOVR_EXCL_LINE
            if (still_as_loaded(STDERR_FILENO))  // GCOVR_EXCL_LINE
                perror("Sigwait error!");        // GCOVR_EXCL_LINE
        } else if (sig == SIGALRM) {      // GCOVR_EXCL_BR_LINE
            thread_expired_timer();
        } else {
            if (still_as_loaded(STDOUT_FILENO))          // GCOVR_EXCL_LINE
                printf("IMPOSSIBLE! signal: %d\n", sig);  // GCOVR_EXCL_LINE
        }
    }
}

/* The loading thread holds timer_queue_mutex and waits for the post, which
 * orders these writes before anyone else can take the mutex. */
void initialize_timer()
{
    name_alarm_thread(pthread_self());
    queue_start();
    numbers_start();
    sem_post(&timer_sema);
}

/* It interrupts a host thread at any point, perhaps inside stdio or malloc,
 * so it builds its lines by hand and leaves with _exit (in the coverage
 * build, once the counts are written).  The first line is the one the
 * library has always written; the second, on standard error, which a
 * daemon's stdout sent to /dev/null does not lose, says whose it is and
 * what mends it. */
void UnusedSigHandler(int signo)
{
    const char *name = thread_name(pthread_self());
    char line[sizeof "Got SIGALRM (-2147483648) in handler for thread ?!\n" + thread_name_size];
    char *p = stpcpy(line, "Got SIGALRM (");
    p = put_decimal(p, signo);
    p = stpcpy(p, ") in handler for thread ");
    p = stpcpy(p, name);
    p = stpcpy(p, "?!\n");
    WAKEQ_PROBE(stray, signo);
    if (still_as_loaded(STDOUT_FILENO))
        (void)!write(STDOUT_FILENO, line, static_cast<size_t>(p - line));
    char why[sizeof "libwakeq: SIGALRM reached thread " + thread_name_size + sizeof stray_alarm_help];
    p = stpcpy(why, "libwakeq: SIGALRM reached thread ");
    p = stpcpy(p, name);
    p = stpcpy(p, stray_alarm_help);
    if (still_as_loaded(STDERR_FILENO))
        (void)!write(STDERR_FILENO, why, static_cast<size_t>(p - why));
    write_coverage_counts();
    _exit(1);  // GCOVR_EXCL_LINE: the counts are written just before it
}

#endif /* WAKEQ_DISPATCH_H */
