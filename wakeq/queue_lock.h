// SPDX-License-Identifier: MIT
/*
 * The queue's lock: private to wakeq.cpp, installed with nothing.
 *
 * This header owns how the library's threads take and let go of
 * timer_queue_mutex, the alarm thread's precedence, and the fork handlers.
 * It knows nothing of the queue; queue_guard.h does what the queue needs
 * around a taking.
 *
 * timer_queue_mutex stays glibc's plain mutex, which a host takes to read
 * the list.  Beside it stand four things the contract needs, each paid
 * for only while it is needed:
 *
 *   barging      An arrival takes a free mutex at once, ahead of anyone
 *                waiting.  A holder that keeps the lock makes no system
 *                call for it, and keeps the queue's lines in its cache.
 *   the watch    One waiter at a time watches the holder's line and
 *                tries the mutex once it sees it let go; the others sleep
 *                until the watch passes to them, under load in the order
 *                they slept.  So a waiter waits for
 *                the holder it found, not for a timer.  Only a holder that
 *                keeps taking the lock without a pause is left alone until
 *                it pauses longer: two threads that took it by turns would
 *                each find the queue's lines in the other's cache.
 *   a deadline   An arrival still waiting after fair_after_ns raises
 *                `fair`; while it is up, arrivals take a ticket at the
 *                gate instead, in order.  The first turn's holder that was
 *                not passed over itself, or that is the last at the gate,
 *                lowers it: those passed over before it are served.
 *   the alarm    The alarm thread raises `alarm` and sleeps in the mutex;
 *   thread first while it is up, host threads sleep on lock_modes, and one
 *                that took the mutex as it rose lets go at once.  So a
 *                dispatch waits for the holder it found, and for no queue.
 *
 *     arrival --free--> mutex <------------------+
 *        | held                                  |  barging
 *        v                                       |
 *     the watcher: sees it let go, tries --------+
 *     the others: asleep until the watch passes
 *        | fair_after_ns, or someone's: fair up
 *        v
 *     gate: 7 8 9; the turn's 7 sleeps in the ---+  fair, until a turn's
 *     mutex, the others on their slots              holder came in time
 *
 * No wait here is a cancellation point, so a pending cancel acts in no
 * call of the library and in no fork handler.  Every wait ends when the
 * mutex is let go, the watch passes or a turn comes; the only timed ones
 * look for a waiter that stalled (a turn at the gate) or at the deadline
 * (a sleeper of the watch).  The gate, and why a stalled waiter there
 * holds no one up for long, is gate.h's; what each part is worth,
 * measured, is in docs/benchmark.md.
 *
 * tests/model/queue_lock.pml is this protocol as a model, which spin
 * checks in every interleaving of three host threads, one of them forking,
 * and the alarm thread.  The branches marked "a race" fall as the
 * threads' timing does: the model takes them all, and the coverage bound
 * leaves them out.
 */
#ifndef WAKEQ_QUEUE_LOCK_H
#define WAKEQ_QUEUE_LOCK_H

#include "alarm_thread.h"
#include "clock.h"
#include "futex.h"
#include "gate.h"
#include "race_checkers.h"
#include "thread_safety.h"
#include "wakeq.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <pthread.h>

namespace {

/* How long an arrival may wait before the lock turns fair: short beside
 * the lateness bound of wakeq(3), and long beside the run of a holder
 * that the watcher leaves alone, since a fair turn waits for a hand-off. */
constexpr int64_t fair_after_ns = 500000;
/* The watcher looks at the holder's line once every look_ns, spinning,
 * and tries a mutex it finds let go and untaken since the look before.  A
 * holder that held or took the lock at every look for streak_ns runs
 * alone: for polite_ns the watcher sleeps gap_ns between looks, and tries
 * only a mutex left untaken across a sleep, unless another thread takes
 * it meanwhile.  A pair writes two lines anywhere in the queue; two
 * setters that take the lock by turns every few pairs each find about
 * half of those lines in the other's cache, and make fewer pairs than
 * one; and a spinner takes a processor, or the core it shares, from the
 * holder. */
constexpr int64_t look_ns = 1000;
constexpr int64_t streak_ns = 100000;
constexpr int64_t gap_ns = 25000;
constexpr int64_t polite_ns = 500000;
/* How long a turn's holder sleeps in the mutex before it looks whether
 * its turn was skipped, and raises `fair` again if it was not. */
constexpr int64_t look_again_ns = 1000000;

/* What bars an arrival from the mutex, read at every taking, written
 * seldom: the alarm thread waits for the mutex or holds it (alarm), and a
 * host thread sleeps on this word until it lets go (watched); someone
 * waited past the deadline (fair). */
constexpr uint32_t mode_alarm = 1, mode_fair = 2, mode_alarm_watched = 4;
CONSTANT_INIT alignas(64) std::atomic<uint32_t> lock_modes{0};

/* The library's takings and lettings go of the mutex, counted (odd while
 * one of its threads holds it), and a mark of the thread that took it
 * last.  Written by the holder alone, so the line stays in its cache but
 * for the watcher's look, once every look_ns. */
struct alignas(64) lock_holder_line {
    std::atomic<uint32_t> takings{0};
    std::atomic<uint32_t> holder{0};
};
CONSTANT_INIT lock_holder_line lock_holder;

/* The watch: whether a waiter watches (held), whether others sleep on
 * this word until it passes (sleepers), and above them a count of the
 * watches, so that a sleeper that looked before a watch ended does not
 * sleep after it. */
constexpr uint32_t watch_held = 1, watch_sleepers = 2, watch_next = 4;
CONSTANT_INIT alignas(64) std::atomic<uint32_t> lock_watch{0};

/* What a taking leaves its unlock to do: a turn of the gate to pass on. */
struct turn_to_pass {
    bool gated = false;
    uint32_t ticket = 0;
};

turn_to_pass lock_queue_waiting();
bool try_queue();

/* The holder's line, kept as every taking and letting go must. */
void count_taking()
{
    lock_holder.takings.store(lock_holder.takings.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void count_taking_here()
{
    lock_holder.holder.store(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&alarm_thread_here) >> 4),
                             std::memory_order_relaxed);
    count_taking();
}

/* ---- The entry points ---------------------------------------------------- */

/* Takes timer_queue_mutex; on the alarm thread, first. */
turn_to_pass lock_queue()
{
    if (alarm_thread_here) {
        lock_modes.fetch_or(mode_alarm, std::memory_order_seq_cst);
        pthread_mutex_lock(&timer_queue_mutex);
        count_taking_here();
        return {};
    }
    if (try_queue())
        return {};
    return lock_queue_waiting();
}

void unlock_queue(const turn_to_pass &taking)
{
    count_taking();
    pthread_mutex_unlock(&timer_queue_mutex);
    if (alarm_thread_here) {
        uint32_t was = lock_modes.fetch_and(~(mode_alarm | mode_alarm_watched), std::memory_order_seq_cst);
        if (was & mode_alarm_watched)
            futex(&lock_modes, FUTEX_WAKE, INT32_MAX);
    }
    if (taking.gated)
        pass_turn(taking.ticket);
}

/* fork() handlers: the forking thread holds the lock across fork(), so the
 * child gets the lock free and no one waiting (the threads that waited are
 * not in the child); wakeq.cpp's child handler resets the rest before it
 * calls unlock_queue_in_child(). */
CONSTANT_INIT thread_local turn_to_pass fork_taking;

void lock_queue_for_fork() ACQUIRE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
{
    fork_taking = lock_queue();
}

void unlock_queue_in_parent() RELEASE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
{
    unlock_queue(fork_taking);
}

void unlock_queue_in_child() RELEASE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
{
    lock_modes.store(0, std::memory_order_relaxed);
    lock_holder.takings.store(0, std::memory_order_relaxed);
    lock_watch.store(0, std::memory_order_relaxed);
    gate_forget();
    pthread_mutex_unlock(&timer_queue_mutex);
}

/* At start-up: the race checkers do not know these atomics. */
void lock_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&lock_modes, sizeof lock_modes);
    VALGRIND_HG_DISABLE_CHECKING(&lock_holder, sizeof lock_holder);
    VALGRIND_HG_DISABLE_CHECKING(&lock_watch, sizeof lock_watch);
    DRD_IGNORE_VAR(lock_modes);
    DRD_IGNORE_VAR(lock_holder);
    DRD_IGNORE_VAR(lock_watch);
    gate_explain_to_race_checkers();
}

/* ---- Barging and the alarm thread ----------------------------------------- */

/* Tries the mutex unless the alarm thread or fairness bars it.  The alarm
 * thread may come between the look and the taking, so a taker looks again
 * once it holds the mutex (a locked instruction, which keeps the second
 * look behind it), and lets go if it came. */
bool try_queue()
{
    if (lock_modes.load(std::memory_order_acquire) != 0 ||
        pthread_mutex_trylock(&timer_queue_mutex) != 0)
        return false;
    if (lock_modes.load(std::memory_order_seq_cst) & mode_alarm) {
        pthread_mutex_unlock(&timer_queue_mutex);
        return false;
    }
    count_taking_here();
    return true;
}

/* Sleeps while the alarm flag is up, and says so in the word. */
void wait_for_alarm_thread()
{
    for (;;) {
        uint32_t seen = lock_modes.load(std::memory_order_acquire);
        if (!(seen & mode_alarm))
            return;
        if (!(seen & mode_alarm_watched) &&
            !lock_modes.compare_exchange_weak(seen, seen | mode_alarm_watched))  // GCOVR_EXCL_BR_LINE: a race
            continue;  // GCOVR_EXCL_LINE: a race; the model checks it
        futex(&lock_modes, FUTEX_WAIT, seen | mode_alarm_watched);
    }
}

void turn_fair()
{
    lock_modes.fetch_or(mode_fair, std::memory_order_relaxed);
}

/* ---- The watch ------------------------------------------------------------ */

/* What the watcher has seen of the holder's line, look by look. */
struct holder_view {
    uint32_t takings = lock_holder.takings.load(std::memory_order_relaxed);
    uint32_t holder = lock_holder.holder.load(std::memory_order_relaxed);
    int64_t busy_since = -1, polite_until = -1;

    /* A look at `now`: whether the mutex is to be tried. */
    bool look(int64_t now)
    {
        uint32_t now_takings = lock_holder.takings.load(std::memory_order_relaxed);
        uint32_t now_holder = lock_holder.holder.load(std::memory_order_relaxed);
        bool used = now_takings != takings || now_takings % 2 == 1;
        if (now_holder != holder)
            busy_since = polite_until = -1;
        takings = now_takings;
        holder = now_holder;
        if (!used) {
            busy_since = -1;
            return true;
        }
        if (busy_since < 0)
            busy_since = now;
        else if (now - busy_since >= streak_ns)
            polite_until = now + polite_ns;
        return false;
    }
    bool polite(int64_t now) const { return now < polite_until; }
};

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

/* Sleeps `ns` on a word no one wakes: a futex wait is no cancellation
 * point, as nanosleep() is. */
void sleep_between_looks(int64_t ns)
{
    std::atomic<uint32_t> nothing{0};
    timespec pause = timespec_of(ns);
    futex(&nothing, FUTEX_WAIT, 0, &pause);
}

/* The watcher: until the mutex is to be tried (true), or the alarm thread
 * comes, the lock turns fair or `deadline` passes (false).  It spins on
 * its own clock, or sleeps while it leaves a holder alone, and reads the
 * holder's line once a look; `left_alone` says whether it did. */
bool watch_until_let_go(int64_t deadline, bool *left_alone)
{
    holder_view view;
    for (int64_t look = clock_ns(CLOCK_MONOTONIC);;) {
        int64_t now = clock_ns(CLOCK_MONOTONIC);
        if (view.polite(now)) {
            sleep_between_looks(gap_ns);
        } else if (now - look < look_ns) {
            relax();
            continue;
        }
        look = now = clock_ns(CLOCK_MONOTONIC);
        *left_alone = view.polite_until >= 0;
        if (view.look(now))
            return true;
        if (lock_modes.load(std::memory_order_relaxed) != 0 || now >= deadline)
            return false;
    }
}

/* Passes the watch on to whoever comes first; or, after a watch that left
 * a running holder alone, to the sleeper that has slept longest (the
 * futex wakes it first), so that under load each waiter's turn to watch
 * comes, and the holder's next call, which is quicker to come, does not
 * take it again and again. */
void end_watch(bool to_a_sleeper)
{
    uint32_t was = lock_watch.load(std::memory_order_relaxed);
    while (to_a_sleeper && (was & watch_sleepers)) {
        if (!lock_watch.compare_exchange_weak(was, was + watch_next, std::memory_order_seq_cst,
                                              std::memory_order_relaxed))  // GCOVR_EXCL_BR_LINE: a race
            continue;  // GCOVR_EXCL_LINE: a race; the model checks it
        if (futex(&lock_watch, FUTEX_WAKE, 1) == 1)
            return;
        was += watch_next;  /* no one slept after all, or not yet */
        break;
    }
    uint32_t next;
    do
        next = (was | (watch_next - 1)) + 1;
    while (!lock_watch.compare_exchange_weak(was, next, std::memory_order_seq_cst, std::memory_order_relaxed));  // GCOVR_EXCL_BR_LINE: a race
    if (was & watch_sleepers)
        futex(&lock_watch, FUTEX_WAKE, INT32_MAX);
}

/* Takes the watch (true), or sleeps while another waiter keeps it, until
 * it is passed to this one (true) or to whoever comes (false), or until
 * this waiter's `deadline` (false): a watcher stopped, in a signal handler
 * or waiting for a processor holds up no sleeper past its deadline, which
 * then turns the lock fair. */
bool take_watch(int64_t deadline)
{
    uint32_t seen = lock_watch.load(std::memory_order_acquire);
    if (!(seen & watch_held))
        return lock_watch.compare_exchange_strong(seen, seen | watch_held);
    if (!(seen & watch_sleepers) &&
        !lock_watch.compare_exchange_strong(seen, seen | watch_sleepers))  // GCOVR_EXCL_BR_LINE: a race
        return false;  // GCOVR_EXCL_LINE: a race; the model checks it
    int64_t left = deadline - clock_ns(CLOCK_MONOTONIC);
    if (left <= 0)
        return false;
    timespec until_deadline = timespec_of(left);
    if (futex(&lock_watch, FUTEX_WAIT, seen | watch_sleepers, &until_deadline) == 0)
        return lock_watch.load(std::memory_order_acquire) & watch_held;
    return false;
}

/* Barging: until the mutex is ours (true), or the lock turns fair, by this
 * waiter's deadline or another's (false, and `passed_over` says whether
 * by its own).  Between two tries it watches, or sleeps until the watch
 * passes; the watch passes at each try, so that the sleepers try too. */
bool wait_for_mutex(bool *passed_over)
{
    int64_t deadline = clock_ns(CLOCK_MONOTONIC) + fair_after_ns;
    for (;;) {
        wait_for_alarm_thread();
        if (lock_modes.load(std::memory_order_relaxed) & mode_fair)
            return false;
        if (try_queue())
            return true;
        if (clock_ns(CLOCK_MONOTONIC) >= deadline) {
            turn_fair();
            *passed_over = true;
            return false;
        }
        if (take_watch(deadline)) {
            bool left_alone = false;
            watch_until_let_go(deadline, &left_alone);
            end_watch(left_alone);
        }
    }
}

/* A turn's holder takes the mutex (true), the alarm thread first, or
 * gives up a turn skipped meanwhile (false).  It sleeps in the mutex,
 * which any unlock wakes: while the lock is fair only an arrival that
 * looked before it turned still tries it.  The sleep is timed on
 * CLOCK_REALTIME, the one clock every race checker's
 * pthread_mutex_timedlock knows (a step of it ends one sleep early, or
 * makes it longer by the step); one that ends without the mutex raises
 * `fair` again, in case a holder lowered it while tickets were out. */
bool take_turn(uint32_t ticket, bool passed_over)
{
    for (;;) {
        wait_for_alarm_thread();
        if (serving_of(gate_turn.load(std::memory_order_relaxed)) != ticket)  // GCOVR_EXCL_BR_LINE: a race
            return false;  // GCOVR_EXCL_LINE: a skip while the holder waits for the mutex; the model checks it
        timespec deadline = timespec_of(clock_ns(CLOCK_REALTIME) + look_again_ns);
        if (pthread_mutex_timedlock(&timer_queue_mutex, &deadline) != 0) {
            turn_fair();
            continue;
        }
        if (!(lock_modes.load(std::memory_order_seq_cst) & mode_alarm))
            break;
        pthread_mutex_unlock(&timer_queue_mutex);
    }
    count_taking_here();
    if (!passed_over || gate_tickets.load(std::memory_order_relaxed) == ticket + 1)
        lock_modes.fetch_and(~mode_fair, std::memory_order_relaxed);
    return true;
}

/* An arrival that found the mutex held: barging, then the gate, with a
 * new ticket for every turn of its that was skipped. */
turn_to_pass lock_queue_waiting()
{
    bool passed_over = false;
    if (wait_for_mutex(&passed_over))
        return {};
    for (;;) {
        uint32_t ticket = gate_tickets.fetch_add(1, std::memory_order_seq_cst);
        if (wait_for_turn(ticket) && take_turn(ticket, passed_over))  // GCOVR_EXCL_BR_LINE: a race
            return {true, ticket};
    }
}

} // namespace

#endif /* WAKEQ_QUEUE_LOCK_H */
