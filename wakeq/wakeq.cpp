// SPDX-License-Identifier: MIT
/*
 * libwakeq: one-shot and periodic timers of whole seconds on the one process
 * alarm.
 *
 * wakeq(3) states the contract.  This file tells the design and holds the
 * module's state, the operations and the entry points.  Each mechanism
 * lives in a header of its own, a room that says what it owns and its
 * invariants, is told there alone, and writes only its own state:
 *
 *     queue.h        the record, the exported list, its indexes of seconds
 *     numbers.h      the hash of pending timers by number; the numbering
 *     periodic.h     the periodic timers, and the callback that runs
 *     clock.h        the three clocks, read in nanoseconds
 *     clock_steps.h  steps of the wall clock, and the timers they move
 *     ring.h         the process alarm: the ring pending, the heal
 *     dispatch.h     the alarm thread and the dispatch of due timers
 *     timed_sleep.h  thread_sleep()
 *     queue_lock.h   taking timer_queue_mutex; the alarm thread first; fork
 *     gate.h         the lock's tickets, once a waiter was passed over
 *     queue_guard.h  the section under the lock, with the table's arrays
 *     futex.h        the one futex call
 *     alarm_thread.h who the alarm thread is
 *     standard_fds.h where the library's lines may go
 *     careless_threads.h  the threads a ring could kill, named
 *     own_definitions.h   a program's own globals of the library's names
 *
 * The road of one timer.  A setting allocates its record before the lock;
 * under it, numbers the record (numbers.h), links it behind every timer
 * due no later (queue.h), and asks the ring whether its second needs a
 * sooner alarm (ring.h).  It makes a system call only then, or as the
 * first call in a second of time(NULL), to read the kernel's alarm and
 * look for a step of the wall clock (clock_steps.h).  When the alarm
 * rings, the alarm thread takes the due timers off one by one and runs
 * their callbacks (dispatch.h).  A one-shot timer's record is freed before
 * its callback runs; a periodic timer's stays with the dispatch while its
 * callback runs, and goes back into the queue for the next second of its
 * grid as the dispatch goes on (periodic.h).  A deletion unlinks and
 * unindexes under the lock and frees after it; a cancel does the same, or
 * waits for a callback that has started.
 *
 * Signals.  Every host thread must keep SIGALRM blocked; the library blocks
 * it in no thread but its own, the alarm thread, which alone waits for it.
 * The installed handler therefore runs only when SIGALRM reaches a host
 * thread that left it unblocked, which is a broken contract: it reports the
 * thread and ends the process.  A thread's first call looks at its mask,
 * and each arming of the alarm looks at the threads that never call
 * (careless_threads.h), so that such a thread is named before a ring can
 * reach it.
 *
 * The lock.  timer_queue_mutex is the only lock; what it guards is listed
 * once, at the module state below.  Under it run only their updates and,
 * when the ring must move or be checked, the clock reads and the system
 * calls on the alarm (a getitimer, a setitimer or two, or the signal to
 * the alarm thread), and the futex wake of a cancel that waits for a
 * callback; never malloc(), free() or a callback, but for the thread
 * starts that queue_guard.h names, and no function takes it twice; how it
 * is taken is queue_lock.h's.  fork() takes it too, so a child finds the
 * lock free; the child starts with an empty queue and, at its first
 * setting, an alarm thread of its own.
 *
 * Callbacks.  They run one at a time on the alarm thread, without the lock,
 * so they may set, delete and cancel timers.  The dispatch marks the timer
 * running in the locked step that takes it off the queue, so a cancel from
 * another thread can wait for the callback to return.  A slow callback
 * holds up every later timer.
 *
 * Start-up runs from the load-time initializer; there is no shutdown, and
 * the library is linked so that it is never unloaded.
 */

#pragma GCC visibility push(default)
#include "wakeq.h"
#pragma GCC visibility pop

#include "alarm_thread.h"
#include "careless_threads.h"
#include "clock_steps.h"
#include "dispatch.h"
#include "numbers.h"
#include "own_definitions.h"
#include "periodic.h"
#include "probes.h"
#include "pxwrap.h"
#include "queue.h"
#include "queue_guard.h"
#include "queue_lock.h"
#include "ring.h"
#include "standard_fds.h"
#include "thread_safety.h"
#include "timed_sleep.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <semaphore.h>

/* Module state.  The exported variables, each written only through the
 * room that owns it, and only before any other thread can reach the
 * queue or under timer_queue_mutex:
 *   - timer_queue, the list and its records (queue.h);
 *   - timer_number, with the table of numbers (numbers.h);
 *   - _SIGWAIT_TID, at start-up and in a child of fork() (alarm_thread.h);
 *   - timer_sema, posted once by the alarm thread as it starts (dispatch.h);
 *   - timer_queue_mutex, taken as queue_lock.h says.
 * timer_queue_mutex guards, and only it, the rest of each room's state
 * that is marked GUARDED_BY: the compiler checks every access
 * (thread_safety.h).  Every variable of the module's state has a constant
 * initializer, checked in the clang build (CONSTANT_INIT): the alarm
 * thread starts from a load-time constructor, which may run before this
 * file's dynamic initialization would. */
CONSTANT_INIT timer_queue_t *timer_queue;
CONSTANT_INIT sem_t timer_sema{};
CONSTANT_INIT pthread_t _SIGWAIT_TID;
CONSTANT_INIT int32_t timer_number;
CONSTANT_INIT pthread_mutex_t timer_queue_mutex = PTHREAD_MUTEX_INITIALIZER;

static_assert(no_due == ring_none, "an empty queue asks for no ring");

namespace {

/* Whether the calling thread's signal mask was looked at, and whether a
 * host was told of an unblocked SIGALRM. */
CONSTANT_INIT thread_local bool mask_seen __attribute__((tls_model("initial-exec")));
CONSTANT_INIT std::atomic<bool> told_of_unblocked{false};

/* A thread's first call looks at its mask: a host thread that leaves
 * SIGALRM unblocked is told on standard error, once in the process,
 * before a ring can reach it and end the process.  Its later calls cost a
 * look at a thread-local flag. */
void warn_once_if_sigalrm_unblocked()
{
    if (mask_seen)
        return;
    mask_seen = true;
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (sigismember(&mask, SIGALRM) || told_of_unblocked.exchange(true) || !still_as_loaded(STDERR_FILENO))
        return;
    fprintf(stderr,
            "libwakeq: thread %s calls the library with SIGALRM unblocked, where a SIGALRM would end the process:"
            " block SIGALRM in main before any thread or timer (wakeq(3), The signal contract)\n",
            thread_name(pthread_self()));
}

/* After a timer due in `due` joined the queue in second `now`
 * of time(NULL).  The common case, a ring that serves it already counted
 * on, costs no system call. */
void ring_for_new_due(int64_t due, int64_t now) REQUIRES(queue_lock)
{
    if (!ring_serves(due))
        ring_bring(due);
    else
        ring_look_once_a_second(now, first_due());
}

/* Takes the pending timer `key` names off the queue and frees it, or
 * stops a periodic one whose callback runs; says whether it did either,
 * and in `runs` whether a callback of the timer ran as it looked. */
bool remove_timer(const timer_key &key, bool *runs = nullptr)
{
    warn_once_if_sigalrm_unblocked();
    time_t now = time(nullptr);
    timer_record *t;
    bool stopped = false;
    {
        queue_guard held;
        follow_clock_step(now);
        if (runs)
            *runs = current_callback.is(key);
        timer_record **link = link_to_key(key);
        t = link ? *link : nullptr;
        if (t)
            withdraw(t, link);
        else
            stopped = stop_if_it_runs_again(key);
        ring_look_once_a_second(now, first_due());
    }
    bool found = t != nullptr || stopped;
    WAKEQ_PROBE(cancel, key.number, found);
    free(t);
    return found;
}

/* Takes the timer `key` names off the queue, or stops it from running
 * again; says whether it did.  If its callback runs on the alarm thread,
 * waits for it to return, but never on that thread itself, where it can
 * only be the caller's own: so once it returns, no run of it starts.  A
 * callback that did not run as the timer was taken off never will. */
int cancel(const timer_key &key)
{
    bool runs;
    int taken = remove_timer(key, &runs);
    if (runs && !alarm_thread_here)
        wait_while_running(key);
    return taken;
}

/* The child of fork() has only the thread that forked, no alarm (fork
 * clears it) and none of the parent's callbacks running but, if it forked
 * in one, its own.  Like the kernel's timers, the parent's are not
 * inherited: the queue starts empty, and numbering goes on, so a handle
 * copied from the parent names no timer of the child's.  Unless it forked
 * in a callback, when the forking thread is the alarm thread's copy and
 * carries on its dispatch, the child's first setting starts an alarm
 * thread of its own; a child that only execs or exits starts none. */
void reset_in_fork_child() RELEASE(queue_lock)
{
    queue_forget();
    numbers_forget();
    ring_forget();
    careless_forget();
    callback_forget_in_child();
    alarm_thread_forget_in_child();
    unlock_queue_in_child();
}

/* Where a setting is due: `delay` seconds from time(NULL), or second
 * `second` itself. */
struct due_at {
    int64_t seconds = 0;  /* from time(NULL), or since the epoch if absolute */
    bool absolute = false;
    static due_at after(int64_t delay) { return {delay, false}; }
    static due_at in_second(int64_t second) { return {second, true}; }
    int64_t in(time_t now) const { return absolute ? seconds : int64_t{now} + seconds; }
};

/* Sets a timer, periodic if `period` is not 0: its handle, or -1 with
 * errno set. */
int64_t set_timer(due_at when, timer_callback_t fn, void *arg, int32_t period = 0)
{
    warn_once_if_sigalrm_unblocked();
    if (!fn) {
        errno = EINVAL;
        return -1;
    }
    if (alarm_thread_missing.load(std::memory_order_relaxed))
        start_missing_alarm_thread();
    auto *t = static_cast<timer_record *>(malloc(period ? sizeof(periodic_record) : sizeof(timer_record)));
    if (!t) {
        errno = ENOMEM;
        return -1;
    }
    time_t now = time(nullptr);
    give_due(t, when.in(now));
    t->q.fn = fn;
    t->q.arg = arg;
    t->period = when.absolute ? period_of_wall_clock : period;
    if (period) {
        periodic_of(t)->ran_in = INT64_MIN;
        periodic_of(t)->grid = t->due;
    }
    queue_guard held;
    follow_clock_step(now);
    assign_number(t);
    enqueue(t);
    ring_for_new_due(t->due, now);
    WAKEQ_PROBE(set, t->q.number, t->due, seconds_between(t->due, now));
    return handle_of(t);
}

/* Moves the pending timer `key` names to second time(NULL) + delay, or
 * the next run of a periodic one whose callback runs (and its grid with
 * it), but a periodic timer never into the second of its last run; says
 * whether it did. */
int reset(const timer_key &key, int32_t delay)
{
    warn_once_if_sigalrm_unblocked();
    time_t now = time(nullptr);
    int64_t due = int64_t{now} + delay;
    queue_guard held(table_array::none);
    follow_clock_step(now);
    timer_record *t = find_timer(key);
    bool moved = t != nullptr;
    if (t) {
        if (!periodic(t))
            t->period = 0;  /* a delay now, whatever it was set at */
        if (periodic(t))
            periodic_of(t)->grid = due;
        due = run_no_sooner_than_allowed(t, due);
        requeue(t, due);
        ring_for_new_due(due, now);
    } else {
        moved = move_if_it_runs_again(key, due);
        ring_look_once_a_second(now, first_due());
    }
    WAKEQ_PROBE(reset, key.number, due, moved);
    return moved;
}

/* The due second of the timer `key` names, or -1.  While a periodic
 * timer's callback runs, the second of its next run if the callback
 * returned now. */
int64_t due_of(const timer_key &key)
{
    warn_once_if_sigalrm_unblocked();
    time_t now = time(nullptr);
    queue_guard held(table_array::none);
    follow_clock_step(now);
    timer_record *t = find_timer(key);
    if (t)
        return t->due;
    return current_callback.will_run_again(key) ? next_run(now) : -1;
}

__attribute__((constructor)) void start_at_load()
{
    initialize_thread_timer();
}

} // namespace

/* ---- Timer queue -------------------------------------------------------- */

int32_t thread_settimer(int32_t delay, timer_callback_t fn, void *arg)
{
    int64_t handle = set_timer(due_at::after(delay), fn, arg);
    return handle < 0 ? -1 : static_cast<int32_t>(handle & 0xffffffff);
}

int64_t thread_settimer64(int32_t delay, timer_callback_t fn, void *arg)
{
    return set_timer(due_at::after(delay), fn, arg);
}

int64_t thread_settimerat64(int64_t second, timer_callback_t fn, void *arg)
{
    return set_timer(due_at::in_second(second), fn, arg);
}

int64_t thread_setperiodic64(int32_t delay, int32_t period, timer_callback_t fn, void *arg)
{
    if (period < 1) {
        errno = EINVAL;
        return -1;
    }
    return set_timer(due_at::after(delay), fn, arg, period);
}

/* The header names these parameters timer_number, as the operations always
 * have; here that would hide the counter of that name. */
void thread_deletetimer(int32_t number)
{
    remove_timer(key_of_number(number));
}

int thread_canceltimer(int32_t number)
{
    return cancel(key_of_number(number));
}

int64_t thread_timerdue(int32_t number)
{
    return due_of(key_of_number(number));
}

int thread_resettimer(int32_t number, int32_t delay)
{
    return reset(key_of_number(number), delay);
}

int thread_canceltimer64(int64_t handle)
{
    return cancel(key_of_handle(handle));
}

int64_t thread_timerdue64(int64_t handle)
{
    return due_of(key_of_handle(handle));
}

int thread_resettimer64(int64_t handle, int32_t delay)
{
    return reset(key_of_handle(handle), delay);
}

int wakeq_version()
{
    return WAKEQ_VERSION;
}

size_t thread_pendingtimers()
{
    warn_once_if_sigalrm_unblocked();
    queue_guard held(table_array::none);
    return numbers_indexed() + (current_callback.periodic && !current_callback.stopped);
}

void thread_timer_setalarm()
{
    warn_once_if_sigalrm_unblocked();
    time_t now = time(nullptr);
    queue_guard held(table_array::none);
    follow_clock_step(now, true);
    ring_look_now(now, first_due());
}

void initialize_thread_timer()
{
    numbers_explain_to_race_checkers();
    lock_explain_to_race_checkers();
    careless_explain_to_race_checkers();
    running_explain_to_race_checkers();
    note_standard_fds();
    refuse_a_program_definition_of_the_state();
    start_alarm_thread();
    pthread_atfork(lock_queue_for_fork, unlock_queue_in_parent, reset_in_fork_child);
}
