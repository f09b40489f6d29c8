// SPDX-License-Identifier: MIT
/*
 * libwakeq: one-shot and periodic timers of whole seconds on the one process
 * alarm.
 *
 * wakeq(3) states the contract.  This file tells the design and holds the
 * road of one timer, top to bottom: setting, deleting and cancelling, the
 * dispatch, the alarm thread with the disposition of SIGALRM, the timed
 * sleep.  Each mechanism lives in a header of its own, which says what it
 * owns and its invariants, and is told there alone:
 *
 *     queue.h        the record, the exported list, its indexes of seconds
 *     numbers.h      the hash of pending timers by number; the numbering
 *     clock.h        the three clocks, read in nanoseconds
 *     ring.h         the process alarm: the ring pending, steps, the heal
 *     queue_lock.h   taking timer_queue_mutex; the alarm thread first; fork
 *     gate.h         the lock's tickets, once a waiter was passed over
 *     queue_guard.h  the section under the lock, with the table's arrays
 *     futex.h        the one futex call
 *     alarm_thread.h who the alarm thread is
 *     standard_fds.h where the library's lines may go
 *     careless_threads.h  the threads a ring could kill, named
 *
 * The road of one timer.  A setting allocates its record before the lock;
 * under it, numbers the record (numbers.h), links it behind every timer
 * due no later (queue.h), and asks the ring whether its second needs a
 * sooner alarm (ring.h).  It makes a system call only then, or as the
 * first call in a second of time(NULL), to read the kernel's alarm.
 * When the alarm rings, the alarm thread, waiting in sigwait(), takes the
 * lock ahead of the host threads (queue_lock.h), takes the first due
 * timer off and marks it running, lets go, frees a one-shot timer's record
 * and runs the callback, and so on while time(NULL), read afresh each
 * time, shows a timer due; a periodic timer's record stays with the
 * dispatch while its callback runs and goes back in the queue for its next
 * run as the dispatch goes on.  Its last locked step arms the alarm for the
 * first timer left.
 * A deletion unlinks and unindexes under the lock and frees after it; a
 * cancel does the same, or waits for a callback that has started.
 *
 * Signals.  Every host thread must keep SIGALRM blocked; the library blocks
 * it in no thread but its own.  The alarm thread is created with every
 * signal blocked, opens only the four a fault raises (so that a fault in a
 * callback reaches the host's handler), and alone waits for SIGALRM,
 * synchronously, in sigwait().
 * The installed handler therefore runs only when SIGALRM reaches a host
 * thread that left it unblocked, which is a broken contract: it reports the
 * thread and ends the process.
 *
 * The lock.  timer_queue_mutex is the only lock; what it guards is listed
 * once, at the module state below.  Under it run only their updates and,
 * when the ring must move
 * or be checked, the clock reads and the system calls on the alarm (a
 * getitimer, a setitimer or two, or the signal to the alarm thread), and
 * the futex wake of a cancel that waits for a callback; never malloc(),
 * free() or a callback, but for the thread starts that queue_guard.h
 * names, and no function here takes it twice; how it is taken is
 * queue_lock.h's.  fork() takes it too, so a child finds the lock free;
 * the child starts with an empty queue and, at its first setting, an alarm
 * thread of its own.
 *
 * Callbacks.  They run one at a time on the alarm thread, without the lock,
 * so they may set, delete and cancel timers.  The dispatch marks the timer
 * running in the locked step that takes it off the queue, so a cancel from
 * another thread can wait for the callback to return.  thread_sleep() on
 * the alarm thread sleeps on the clock.  A slow callback holds up every
 * later timer.
 *
 * Start-up runs from the load-time initializer; there is no shutdown, and
 * the library is linked so that it is never unloaded.
 */

#pragma GCC visibility push(default)
#include "wakeq.h"
#pragma GCC visibility pop

#include "alarm_thread.h"
#include "clock.h"
#include "futex.h"
#include "numbers.h"
#include "probes.h"
#include "pxwrap.h"
#include "queue.h"
#include "queue_guard.h"
#include "queue_lock.h"
#include "race_checkers.h"
#include "ring.h"
#include "signal_text.h"
#include "standard_fds.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

/* Module state.  Start-up writes the first three before any other thread
 * can reach the queue, and a child of fork() names its own alarm thread.  From then on timer_queue_mutex guards, and
 * only it:
 *   - timer_number and the table of numbers (numbers.h);
 *   - the list at timer_queue, the records in it, the tree of seconds and
 *     the slots (queue.h);
 *   - the ring (ring.h);
 *   - `running`, the callback the alarm thread runs, with a periodic
 *     timer's record while it runs (below).
 * Each header says what it owns; the compiler checks every access to what is
 * marked GUARDED_BY (thread_safety.h). */
timer_queue_t *timer_queue;
sem_t timer_sema;
pthread_t _SIGWAIT_TID;
int32_t timer_number;
pthread_mutex_t timer_queue_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

void sem_wait_until_posted(sem_t *s)
{
    while (sem_wait(s) != 0) {}
}

/* Whether the calling thread's signal mask was looked at, and whether a
 * host was told of an unblocked SIGALRM. */
thread_local bool mask_seen __attribute__((tls_model("initial-exec")));
std::atomic<bool> told_of_unblocked{false};

/* A thread's first call looks at its mask: a host thread that leaves
 * SIGALRM unblocked is told on standard error, once in the process,
 * before a ring can reach it and end the process.  Its later calls cost a
 * look at a thread-local flag. */
void see_sigalrm_blocked()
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

/* The first pending timer, or null. */
timer_record *first_pending() REQUIRES(queue_lock)
{
    return record_of(timer_queue->next);
}

/* The due second of the first pending timer, or ring_none. */
int64_t first_due() REQUIRES(queue_lock)
{
    timer_record *first = first_pending();
    return first ? first->due : ring_none;
}

/* Takes a pending timer off the queue and out of the table; `link` is what
 * points to it in its chain, if the caller has it.  Removal has one verb
 * at each level: remove_timer() for an operation, withdraw() for a
 * record, dequeue() for the list and the tree of seconds, and
 * unindex_number() for the table of numbers. */
void withdraw(timer_record *t, timer_record **link = nullptr) REQUIRES(queue_lock)
{
    dequeue(t);
    unindex_number(link ? link : link_to_number(t->q.number));
}

/* After a timer due in `due` joined the queue in second `now`
 * of time(NULL).  The common case, a ring that serves it already counted
 * on, costs no system call. */
void see_to_ring(int64_t due, int64_t now) REQUIRES(queue_lock)
{
    if (!ring_serves(due))
        ring_bring(due);
    else
        ring_look_once_a_second(now, first_due());
}

/* What a handle or a bare number asks for: a number, and the wraps it must
 * have been set in, unless any will do. */
struct timer_key {
    int32_t number;
    bool any_wraps;
    uint32_t wraps;
    bool matches(int32_t n, uint32_t w) const { return n == number && (any_wraps || w == wraps); }
};

/* A periodic timer's record: the common one, the second its last run
 * began in, which no later run may share however it is reset, and a
 * second of its grid, which a step of the wall clock moves with it.
 * A one-shot timer has the common record alone, within the budget of a
 * small chunk; both extras fit the chunk a periodic one takes anyway. */
struct periodic_record {
    timer_record common;
    int64_t ran_in;  /* INT64_MIN: not yet */
    int64_t grid;
};
static_assert(offsetof(periodic_record, common) == 0, "a periodic record is used as its common one");

periodic_record *periodic_of(timer_record *t)
{
    return reinterpret_cast<periodic_record *>(t);
}

/* What a record's period says beside the seconds between runs: a
 * one-shot timer set at a second of the wall clock, which keeps to that
 * clock across its steps, where every other keeps to elapsed time. */
constexpr int32_t period_of_wall_clock = -1;

bool periodic(const timer_record *t)
{
    return t->period > 0;
}

bool keeps_to_wall_clock(const timer_record *t)
{
    return t->period == period_of_wall_clock;
}

/* The second `due`, or for a periodic timer that ran in it or later, the
 * second after its run: a run never comes twice in one second. */
int64_t run_no_sooner_than_allowed(timer_record *t, int64_t due)
{
    return periodic(t) ? std::max(due, periodic_of(t)->ran_in + 1) : due;
}

/* The callback the alarm thread is running, for a cancel that must wait
 * until it returns.  The dispatch writes number and wraps in the locked
 * step that takes the timer off the queue, so a timer is never neither
 * pending nor running; waiters count the cancels asleep on
 * callback_returns, which the dispatch moves on, once the callback has
 * returned, only when someone waits.
 *
 * A periodic timer's record stays the dispatch's while its callback runs
 * (periodic), off the list and out of the table of numbers, which holds
 * its number meanwhile (hold_number), so that no setting is given it; a
 * cancel, deletion or reset meanwhile tells the dispatch what to do with
 * it once the callback has returned: free it (stopped), or put it back for
 * its next run (next_run). */
struct running_timer {
    int32_t number = 0;            /* 0: no callback runs */
    uint32_t wraps = 0;
    unsigned waiters = 0;
    timer_record *periodic = nullptr;
    bool stopped = false;
    int64_t moved_to = ring_none;  /* ring_none: not moved */
    /* No number is 0, so no key names the idle record. */
    bool is(const timer_key &key) const { return number != 0 && key.matches(number, wraps); }
    /* Whether `key` names a periodic timer whose callback runs, and that
     * will run again. */
    bool will_run_again(const timer_key &key) const { return periodic && !stopped && is(key); }
} running GUARDED_BY(queue_lock);

/* The futex word a cancel that waits for a callback sleeps on: moved on
 * under the lock, read and slept on outside it. */
std::atomic<uint32_t> callback_returns{0};

pthread_t create_alarm_thread();

/* At start-up: the word is read and woken on outside the lock, which the
 * race checkers cannot see is ordered by it. */
void running_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&callback_returns, sizeof callback_returns);
    DRD_IGNORE_VAR(callback_returns);
}

/* The second a periodic timer whose grid goes through `grid` runs next,
 * after a run that returned in second `now`: the first of its grid after
 * that second, so that runs missed meanwhile are skipped, never made up in
 * a burst. */
int64_t next_on_grid(int64_t grid, int32_t period, int64_t now)
{
    int64_t runs_ahead = now < grid ? 1 : (now - grid) / period + 1;
    return grid + runs_ahead * period;
}

/* The second of its grid the running periodic timer is due in next if
 * its callback returns in second `now`: where a reset moved it, and its
 * grid with it, or else the next of its grid. */
int64_t next_on_its_grid(int64_t now) REQUIRES(queue_lock)
{
    timer_record *t = running.periodic;
    return running.moved_to != ring_none ? running.moved_to : next_on_grid(periodic_of(t)->grid, t->period, now);
}

/* The second it runs in then: never before the second after the one its
 * run began in. */
int64_t next_run(int64_t now) REQUIRES(queue_lock)
{
    return run_no_sooner_than_allowed(running.periodic, next_on_its_grid(now));
}

/* A periodic timer whose callback has returned in second `now` goes back
 * into the queue, as its own number and handle; the record to free if it
 * was stopped meanwhile, else null. */
timer_record *periodic_returned(int64_t now) REQUIRES(queue_lock)
{
    timer_record *t = running.periodic;
    if (!t)
        return nullptr;
    hold_number(0);
    if (!running.stopped) {
        periodic_of(t)->grid = next_on_its_grid(now);
        give_due(t, run_no_sooner_than_allowed(t, periodic_of(t)->grid));
        index_number(t);
        enqueue(t);
        t = nullptr;
    }
    running.periodic = nullptr;
    return t;
}

/* As the dispatch goes on after a callback, in second `now`: the record
 * of a periodic timer stopped during its run, to free after the unlock. */
timer_record *callback_returned(int64_t now) REQUIRES(queue_lock)
{
    timer_record *done = periodic_returned(now);
    running.number = 0;
    if (running.waiters) {
        callback_returns.fetch_add(1, std::memory_order_relaxed);
        futex(&callback_returns, FUTEX_WAKE, INT32_MAX);
    }
    return done;
}

/* A handle: how often numbering had wrapped above, the number below. */
int64_t handle_of(const timer_record *t)
{
    return static_cast<int64_t>(uint64_t{t->wraps} << 32 | static_cast<uint32_t>(t->q.number));
}

timer_key key_of_number(int32_t number)
{
    return {number, true, 0};
}

timer_key key_of_handle(int64_t handle)
{
    auto h = static_cast<uint64_t>(handle);
    return {static_cast<int32_t>(h & 0xffffffffu), false, static_cast<uint32_t>(h >> 32)};
}

/* What points to the pending timer `key` names in its chain, or null if
 * none is pending. */
timer_record **link_to_key(const timer_key &key) REQUIRES(queue_lock)
{
    timer_record **link = link_to_number(key.number);
    return *link && key.matches((*link)->q.number, (*link)->wraps) ? link : nullptr;
}

/* The pending timer `key` names, or null. */
timer_record *find_timer(const timer_key &key) REQUIRES(queue_lock)
{
    timer_record **link = link_to_key(key);
    return link ? *link : nullptr;
}

/* ---- Steps of the wall clock -------------------------------------------- */

/* The wall clock's offset from CLOCK_MONOTONIC that the due seconds of the
 * timers set with a delay are counted on (unknown until the first look:
 * no timer is pending before it), and the second of time(NULL) it was
 * last looked at in.  A look once a second of time(NULL) follows it, and
 * a step of step_ns or more moves those timers with the clock
 * (follow_clock_step()). */
constexpr int64_t offset_unknown = INT64_MIN;
/* How far two readings of the offset may differ with no step between:
 * the two clocks are read a few microseconds apart.  A step of whole
 * seconds moves the timers by those seconds, not one more. */
constexpr int64_t offset_read_slop_ns = 1000000;
struct clock_frame {
    int64_t offset_ns = offset_unknown;
    int64_t looked = INT64_MIN;
} frame GUARDED_BY(queue_lock);

int64_t wall_offset_ns()
{
    return clock_ns(CLOCK_REALTIME) - clock_ns(CLOCK_MONOTONIC);
}

/* Whether `a` goes after `b` in the queue: due later, or in the same
 * second and set after it. */
bool goes_after(const timer_record *a, const timer_record *b)
{
    if (a->due != b->due)
        return a->due > b->due;
    return a->wraps != b->wraps ? a->wraps > b->wraps : a->q.number > b->q.number;
}

int64_t moved_by(int64_t second, int64_t by)
{
    int64_t moved;
    return __builtin_add_overflow(second, by, &moved) ? (by < 0 ? INT64_MIN : INT64_MAX) : moved;
}

/* A periodic timer's grid, and the second of its last run, whose second
 * it never runs in again, move with its due second. */
void move_periodic_by(periodic_record *p, int64_t by)
{
    p->grid = moved_by(p->grid, by);
    if (p->ran_in != INT64_MIN)
        p->ran_in = moved_by(p->ran_in, by);
}

/* Moves every pending timer set with a delay, and the running periodic
 * one's next run, `by` on, and puts the queue back in order: the
 * timers set with a delay keep their order among themselves, and so do
 * those set at a second of the wall clock, so one walk splits them in two
 * lists, and a merge of the two puts each back at the end of the queue. */
void move_timers_set_with_a_delay(int64_t by) REQUIRES(queue_lock)
{
    timer_queue_t *moved = nullptr, *kept = nullptr;
    timer_queue_t **moved_end = &moved, **kept_end = &kept;
    for (timer_queue_t *q = timer_queue->next; q;) {
        timer_queue_t *next = q->next;
        timer_record *t = record_of(q);
        if (keeps_to_wall_clock(t)) {
            *kept_end = q;
            kept_end = &q->next;
        } else {
            give_due(t, moved_by(t->due, by));
            if (periodic(t))
                move_periodic_by(periodic_of(t), by);
            *moved_end = q;
            moved_end = &q->next;
        }
        q = next;
    }
    *moved_end = *kept_end = nullptr;
    queue_forget();
    while (moved || kept) {
        bool from_moved = !kept || (moved && !goes_after(record_of(moved), record_of(kept)));
        timer_queue_t *&from = from_moved ? moved : kept;
        timer_queue_t *q = from;
        from = q->next;
        enqueue(record_of(q));
    }
    if (timer_record *t = running.periodic) {
        move_periodic_by(periodic_of(t), by);
        if (running.moved_to != ring_none)
            running.moved_to = moved_by(running.moved_to, by);
    }
}

/* At the first look in second `now` of time(NULL), or `at_once` (the
 * host's thread_timer_setalarm()): if the wall clock was
 * stepped since the last, a timer set with a delay is due after that delay
 * of elapsed time all the same, as POSIX's relative timers are, so every
 * one moves by the step, rounded up to whole seconds so that none comes
 * early (by more than the slop of reading the offset).  A slow slew of the
 * clock is followed as it goes. */
void follow_clock_step(int64_t now, bool at_once = false) REQUIRES(queue_lock)
{
    if (now == frame.looked && !at_once)
        return;
    frame.looked = now;
    int64_t offset = wall_offset_ns(), was = frame.offset_ns;
    frame.offset_ns = offset;
    if (was == offset_unknown || std::abs(offset - was) < step_ns)
        return;
    int64_t step = offset - was - offset_read_slop_ns;
    int64_t by = step > 0 ? (step + ns_per_s - 1) / ns_per_s : -(-step / ns_per_s);
    move_timers_set_with_a_delay(by);
    ring_follow_step(by, first_due());
}

/* Until the alarm thread no longer runs the callback `key` names. */
void wait_while_running(const timer_key &key)
{
    bool counted = false;
    for (;;) {
        uint32_t seen;
        {
            queue_guard held(table_array::none);
            running.waiters -= counted;
            if (!running.is(key))
                return;
            ++running.waiters;
            counted = true;
            seen = callback_returns.load(std::memory_order_relaxed);
        }
        futex(&callback_returns, FUTEX_WAIT, seen);
    }
}

/* Takes the pending timer `key` names off the queue and frees it, or
 * stops a periodic one whose callback runs; says whether it did either,
 * and in `runs` whether a callback of the timer ran as it looked. */
bool remove_timer(const timer_key &key, bool *runs = nullptr)
{
    see_sigalrm_blocked();
    time_t now = time(nullptr);
    timer_record *t;
    bool stopped = false;
    {
        queue_guard held;
        follow_clock_step(now);
        if (runs)
            *runs = running.is(key);
        timer_record **link = link_to_key(key);
        t = link ? *link : nullptr;
        if (t) {
            withdraw(t, link);
        } else if (running.will_run_again(key)) {
            running.stopped = true;
            stopped = true;
        }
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

/* Set in a child of fork() until its first setting has started the
 * child's alarm thread.  Written under timer_queue_mutex, read without. */
std::atomic<bool> alarm_thread_missing{false};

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
    if (alarm_thread_here)
        note_alarm_thread_tid();
    if (!alarm_thread_here) {
        running.number = 0;
        running.waiters = 0;
        running.periodic = nullptr;
        alarm_thread_missing.store(true, std::memory_order_relaxed);
    }
    running.stopped = true;  /* a periodic timer forked in its callback runs no more here */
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
    see_sigalrm_blocked();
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
    see_to_ring(t->due, now);
    WAKEQ_PROBE(set, t->q.number, t->due, seconds_between(t->due, now));
    return handle_of(t);
}

/* Moves the pending timer `key` names to second time(NULL) + delay, or
 * the next run of a periodic one whose callback runs (and its grid with
 * it), but a periodic timer never into the second of its last run; says
 * whether it did. */
int reset(const timer_key &key, int32_t delay)
{
    see_sigalrm_blocked();
    time_t now = time(nullptr);
    int64_t due = int64_t{now} + delay;
    queue_guard held(table_array::none);
    follow_clock_step(now);
    timer_record *t = find_timer(key);
    bool moved = t != nullptr || running.will_run_again(key);
    if (t) {
        if (!periodic(t))
            t->period = 0;  /* a delay now, whatever it was set at */
        if (periodic(t))
            periodic_of(t)->grid = due;
        due = run_no_sooner_than_allowed(t, due);
        requeue(t, due);
        see_to_ring(due, now);
    } else {
        if (moved)
            running.moved_to = due;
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
    see_sigalrm_blocked();
    time_t now = time(nullptr);
    queue_guard held(table_array::none);
    follow_clock_step(now);
    timer_record *t = find_timer(key);
    if (t)
        return t->due;
    return running.will_run_again(key) ? next_run(now) : -1;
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
    see_sigalrm_blocked();
    queue_guard held(table_array::none);
    return numbers_indexed() + (running.periodic && !running.stopped);
}

void thread_timer_setalarm()
{
    see_sigalrm_blocked();
    time_t now = time(nullptr);
    queue_guard held(table_array::none);
    follow_clock_step(now, true);
    ring_look_now(now, first_due());
}

/* ---- Expiry dispatch ---------------------------------------------------- */

namespace {

/* Each timer the dispatch takes leaves its chain by a walk from the chain's
 * head.  Timers set in the order they fall due leave in that order, and
 * the head is then often a record set after the one taken, cold in the
 * cache: at a million due, that miss was two thirds of the dispatch.  So
 * each step asks for the chain of the timer it will take prefetch_distance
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
        running.number = first->q.number;
        running.wraps = first->wraps;
        if (periodic(first)) {
            running.periodic = first;
            running.stopped = false;
            running.moved_to = ring_none;
            periodic_of(first)->ran_in = now;
            hold_number(first->q.number);
        }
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

/* ---- Alarm thread ------------------------------------------------------- */

namespace {

#ifndef WAKEQ_COVERAGE
#define WAKEQ_COVERAGE 0
#endif
/* The coverage build writes its counts as the process exits, which
 * neither _exit() nor an exit() inside the library's start-up lets it do. */
extern "C" void __gcov_dump(void) __attribute__((weak));

void write_coverage_counts()
{
    if (WAKEQ_COVERAGE && __gcov_dump)  // GCOVR_EXCL_BR_LINE: the coverage build always has it
        __gcov_dump();
}

/* What a host that let SIGALRM reach one of its threads must do, said by
 * the handler after the thread's name. */
constexpr char stray_alarm_help[] =
    ", which does not block it, and the process ends: block SIGALRM in main before any thread or timer"
    " (wakeq(3), The signal contract)\n";

/* The wrappers end the process on a failure with a line of their own; this
 * says, after it, whose start-up that was. */
bool starting;

void say_whose_start_up_failed()
{
    if (starting) {
        if (still_as_loaded(STDERR_FILENO))
            fputs("libwakeq: could not start its alarm thread; the process ends\n", stderr);
        write_coverage_counts();
    }
}

} // namespace

namespace {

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

/* The size the loader gives the definition at `address`, or 0 if it knows
 * none (a static link). */
size_t defined_size(const void *address)
{
    Dl_info info;
    void *entry = nullptr;
    if (!dladdr1(address, &info, &entry, RTLD_DL_SYMENT) || !entry)  // GCOVR_EXCL_BR_LINE: every name is defined
        return 0;  // GCOVR_EXCL_LINE
    return static_cast<const ElfW(Sym) *>(entry)->st_size;
}

/* A program's own global of the same name as one of the exported
 * variables takes the library's place, and the library would then write
 * into whatever the program keeps there.  Where the loader shows that
 * definition (its size differs from the library's own), the process ends
 * at load, saying which name.  A program that only uses the library's,
 * through a copy in its own data, keeps its size. */
void refuse_a_program_definition_of_the_state()
{
    Dl_info self;
    void *library = nullptr;
    if (dladdr(reinterpret_cast<void *>(&initialize_thread_timer), &self))
        library = dlopen(self.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)  // GCOVR_EXCL_BR_LINE: a static link, which the linker checks itself
        return;    // GCOVR_EXCL_LINE
    struct exported {
        const char *name;
        const void *bound;
    };
    for (exported e : {exported{"timer_queue", &timer_queue}, exported{"timer_number", &timer_number},
                       exported{"timer_queue_mutex", &timer_queue_mutex}, exported{"timer_sema", &timer_sema},
                       exported{"_SIGWAIT_TID", &_SIGWAIT_TID}}) {
        size_t own = defined_size(dlsym(library, e.name)), bound = defined_size(e.bound);
        if (own == bound)
            continue;
        if (still_as_loaded(STDERR_FILENO))
            fprintf(stderr,
                    "libwakeq: this program defines %s itself (%zu bytes), which takes the place of the library's"
                    " (%zu bytes); rename the program's: the library's exported names are listed in wakeq(3)\n",
                    e.name, bound, own);
        write_coverage_counts();
        _exit(1);  // GCOVR_EXCL_LINE: the counts are written just before it
    }
    dlclose(library);
}

} // namespace

void initialize_thread_timer()
{
    numbers_explain_to_race_checkers();
    lock_explain_to_race_checkers();
    careless_explain_to_race_checkers();
    running_explain_to_race_checkers();
    note_standard_fds();
    refuse_a_program_definition_of_the_state();
    starting = true;
    atexit(say_whose_start_up_failed);
    SEM_INIT(&timer_sema, 0, 0);
    queue_guard held(table_array::none);
    create_alarm_thread();
    sem_wait_until_posted(&timer_sema);
    pthread_atfork(lock_queue_for_fork, unlock_queue_in_parent, reset_in_fork_child);
    starting = false;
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
    queue_head.next = nullptr;
    queue_head.expire_time = -1;
    timer_queue = &queue_head;
    timer_number = 1;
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

/* ---- Timed sleep -------------------------------------------------------- */

namespace {

/* A sleep of t seconds ends by CLOCK_MONOTONIC's t + 1 seconds at the
 * latest, whatever a step of the wall clock did to the second it waits
 * for: the bound the header promises, on the clock that cannot step. */
int64_t sleep_deadline(int32_t t)
{
    return clock_ns(CLOCK_MONOTONIC) + (int64_t{t} + 1) * ns_per_s;
}

/* On the alarm thread no timer can wake the sleeper, since only that thread
 * runs them: it sleeps on the clock instead, until time(NULL) shows the
 * second a timer would have been due in, holding up later timers as any
 * slow callback does. */
void sleep_on_the_clock(int32_t t)
{
    time_t due = time(nullptr) + t;
    int64_t deadline = sleep_deadline(t);
    const timespec tick = {0, 1000000};
    while (time(nullptr) < due && clock_ns(CLOCK_MONOTONIC) < deadline) {
        /* To the second's start; past it (time(NULL) lags behind, or the
         * clock stepped), a millisecond at a time. */
        int64_t left = int64_t{due} * ns_per_s - clock_ns(CLOCK_REALTIME);
        timespec wait = left >= 0 && left < (int64_t{t} + 1) * ns_per_s ? timespec_of(left) : tick;
        nanosleep(&wait, nullptr);
    }
}

/* Waits for the timer's post, or the deadline.  A post orders everything
 * the dispatch did before it ahead of the return, and the callback's
 * sem_post() touches the semaphore no more once it can be taken (glibc's
 * makes a futex wake at most, harmless on memory reused).  So only if the
 * deadline came first is the timer cancelled: that takes it off, or waits
 * for its callback to return, so that nothing touches the semaphore after
 * this.  A sleep that woke never waits for the lock behind a crowd. */
void sleep_on_a_timer(int32_t t, sem_t *s)
{
    timespec deadline = timespec_of(sleep_deadline(t));
    int64_t handle = thread_settimer64(t, thread_timer_wakeup, s);
    if (handle < 0) {
        timespec left = {t, 0};
        while (nanosleep(&left, &left) != 0) {}
        return;
    }
    int woke;
    while ((woke = sem_clockwait(s, CLOCK_MONOTONIC, &deadline)) != 0 && errno != ETIMEDOUT) {}
    if (woke == 0)
        tell_race_checkers_taken(s);
    else
        thread_canceltimer64(handle);
}

} // namespace

/* The semaphore lives on this stack, so the thread must not be cancelled
 * before the timer has posted it or been taken off. */
void thread_sleep(int32_t t)
{
    if (t < 1)
        return;
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);

    sem_t s;
    SEM_INIT(&s, 0, 0);
    if (alarm_thread_here)
        sleep_on_the_clock(t);
    else
        sleep_on_a_timer(t, &s);
    sem_destroy(&s);
    /* Helgrind takes a post as done before glibc's sem_post has read the
     * semaphore, so it would see this stack's next use as a race. */
    VALGRIND_HG_CLEAN_MEMORY(&s, sizeof s);

    pthread_setcancelstate(cancel_state, nullptr);
}

void thread_timer_wakeup(void *s)
{
    sem_post(static_cast<sem_t *>(s));
}
