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
 * the list.  Beside it stand three things the contract needs, each paid
 * for only while it is needed:
 *
 *   barging      An arrival takes a free mutex at once, ahead of anyone
 *                waiting; one that finds it held naps nap_ns and tries
 *                again, and no unlock wakes it.  A holder that keeps the
 *                lock makes no system call for it, and keeps the queue's
 *                lines in its cache.
 *   a deadline   An arrival that lost fair_after_tries tries in a row
 *                raises `fair`; while it is up, arrivals take a ticket at
 *                the gate instead, in order.  The first turn's holder that
 *                was not passed over itself, or that is the last at the
 *                gate, lowers it: those passed over before it are served.
 *   the alarm    The alarm thread raises `alarm` and sleeps in the mutex;
 *   thread first while it is up, host threads sleep on lock_modes, and one
 *                that took the mutex as it rose lets go at once.  So a
 *                dispatch waits for the holder it found, and for no queue.
 *
 *     arrival --free--> mutex <------------------+
 *        | held                                  |
 *        v                                       |
 *     naps, tries again -------------------------+  barging
 *        | fair_after_tries lost, or someone's: fair up
 *        v
 *     gate: 7 8 9; the turn's 7 sleeps in the ---+  fair, until a turn's
 *     mutex, the others on their slots              holder came in time
 *
 * Nothing here spins: a spinner takes a processor from the holder.  The
 * gate, and why a stalled waiter there holds no one up for long, is
 * gate.h's; what each part is worth, measured, is in docs/testing.md.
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
#include <cstdint>
#include <pthread.h>

namespace {

/* Tries an arrival may lose in a row before the lock turns fair: three
 * naps, which with the kernel's timer slack of 50 us take about 1.7 ms
 * with processors to spare, short beside the lateness bound of wakeq(3).
 * A shorter deadline turns the lock fair more often, and a fair turn
 * waits for a hand-off (the figures: docs/testing.md).  Counted in tries,
 * not time, so that a waiter that waits for a processor (64 threads on
 * 15) is not taken for one the lock passed over. */
constexpr int fair_after_tries = 4;
/* A nap between tries: long enough that the holder, left alone, runs
 * with the queue in its own cache.  A pair writes two lines anywhere in
 * the queue; while two setters take the lock by turns every few pairs,
 * each finds about half of those lines in the other's cache, and two
 * threads make fewer pairs than one.  With naps of 25 us they did. */
constexpr int64_t nap_ns = 500000;
/* How long a turn's holder sleeps in the mutex before it looks whether
 * its turn was skipped, and raises `fair` again if it was not. */
constexpr int64_t look_again_ns = 1000000;

/* What bars an arrival from the mutex, read at every taking, written
 * seldom: the alarm thread waits for the mutex or holds it (alarm), and a
 * host thread sleeps on this word until it lets go (watched); someone
 * waited past the deadline (fair). */
constexpr uint32_t mode_alarm = 1, mode_fair = 2, mode_alarm_watched = 4;
alignas(64) std::atomic<uint32_t> lock_modes{0};

/* What a taking leaves its unlock to do: a turn of the gate to pass on. */
struct queue_taking {
    bool gated = false;
    uint32_t ticket = 0;
};

queue_taking lock_queue_waiting();
bool try_queue();

/* ---- The entry points ---------------------------------------------------- */

/* Takes timer_queue_mutex; on the alarm thread, first. */
queue_taking lock_queue()
{
    if (alarm_thread_here) {
        lock_modes.fetch_or(mode_alarm, std::memory_order_seq_cst);
        pthread_mutex_lock(&timer_queue_mutex);
        return {};
    }
    if (try_queue())
        return {};
    return lock_queue_waiting();
}

void unlock_queue(const queue_taking &taking)
{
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
thread_local queue_taking fork_taking;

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
    gate_forget();
    pthread_mutex_unlock(&timer_queue_mutex);
}

/* At start-up: the race checkers do not know these atomics. */
void lock_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&lock_modes, sizeof lock_modes);
    DRD_IGNORE_VAR(lock_modes);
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
            continue;
        futex(&lock_modes, FUTEX_WAIT, seen | mode_alarm_watched);
    }
}

void turn_fair()
{
    lock_modes.fetch_or(mode_fair, std::memory_order_relaxed);
}

void nap()
{
    timespec pause = timespec_of(nap_ns);
    nanosleep(&pause, nullptr);
}

/* Barging: until the mutex is ours (true), or the lock turns fair, by this
 * waiter's lost tries or another's (false, and `passed_over` says whether
 * by its own). */
bool nap_for_mutex(bool *passed_over)
{
    for (int lost = 0;;) {
        wait_for_alarm_thread();
        if (lock_modes.load(std::memory_order_relaxed) & mode_fair)
            return false;
        if (try_queue())
            return true;
        if (++lost == fair_after_tries) {
            turn_fair();
            *passed_over = true;
            return false;
        }
        nap();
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
    if (!passed_over || gate_tickets.load(std::memory_order_relaxed) == ticket + 1)
        lock_modes.fetch_and(~mode_fair, std::memory_order_relaxed);
    return true;
}

/* An arrival that found the mutex held: barging, then the gate, with a
 * new ticket for every turn of its that was skipped. */
queue_taking lock_queue_waiting()
{
    bool passed_over = false;
    if (nap_for_mutex(&passed_over))
        return {};
    for (;;) {
        uint32_t ticket = gate_tickets.fetch_add(1, std::memory_order_seq_cst);
        if (wait_for_turn(ticket) && take_turn(ticket, passed_over))  // GCOVR_EXCL_BR_LINE: a race
            return {true, ticket};
    }
}

} // namespace

#endif /* WAKEQ_QUEUE_LOCK_H */
