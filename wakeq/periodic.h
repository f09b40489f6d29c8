// SPDX-License-Identifier: MIT
/*
 * The periodic timers, and the callback the alarm thread runs: private to
 * wakeq.cpp, installed with nothing.
 *
 * This header owns a periodic timer's record beyond the common one (the
 * second of its last run, a second of its grid), the arithmetic of the
 * grid, and `current_callback`, the callback that runs with, while it
 * runs, a periodic timer's record.  The dispatch, the operations and a
 * step of the clock change them through the functions here alone.
 *
 * A periodic timer is due in the seconds of its grid, first + k * period.
 * The dispatch takes it off the queue as any timer (callback_starts());
 * while its callback runs its record is off the list and out of the table
 * of numbers, which keeps its number; as the dispatch goes on after the
 * callback (callback_returned()), the record goes back into the queue for
 * the first second of its grid after the one the callback returned in,
 * never the second of the run itself, or is freed if the timer was
 * stopped meanwhile.  A reset moves the grid to the second it asks for,
 * even when the run is held to the second after the last.
 */
#ifndef WAKEQ_PERIODIC_H
#define WAKEQ_PERIODIC_H

#include "alarm_thread.h"
#include "futex.h"
#include "numbers.h"
#include "queue.h"
#include "queue_guard.h"
#include "race_checkers.h"
#include "ring.h"
#include "thread_safety.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace {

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
};
CONSTANT_INIT running_timer current_callback GUARDED_BY(queue_lock);

/* The futex word a cancel that waits for a callback sleeps on: moved on
 * under the lock, read and slept on outside it. */
CONSTANT_INIT std::atomic<uint32_t> callback_returns{0};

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
    timer_record *t = current_callback.periodic;
    return current_callback.moved_to != ring_none ? current_callback.moved_to : next_on_grid(periodic_of(t)->grid, t->period, now);
}

/* The second it runs in then: never before the second after the one its
 * run began in. */
int64_t next_run(int64_t now) REQUIRES(queue_lock)
{
    return run_no_sooner_than_allowed(current_callback.periodic, next_on_its_grid(now));
}

/* A periodic timer whose callback has returned in second `now` goes back
 * into the queue, as its own number and handle; the record to free if it
 * was stopped meanwhile, else null. */
timer_record *periodic_returned(int64_t now) REQUIRES(queue_lock)
{
    timer_record *t = current_callback.periodic;
    if (!t)
        return nullptr;
    hold_number(0);
    if (!current_callback.stopped) {
        periodic_of(t)->grid = next_on_its_grid(now);
        give_due(t, run_no_sooner_than_allowed(t, periodic_of(t)->grid));
        index_number(t);
        enqueue(t);
        t = nullptr;
    }
    current_callback.periodic = nullptr;
    return t;
}

/* As the dispatch goes on after a callback, in second `now`: the record
 * of a periodic timer stopped during its run, to free after the unlock. */
timer_record *callback_returned(int64_t now) REQUIRES(queue_lock)
{
    timer_record *done = periodic_returned(now);
    current_callback.number = 0;
    if (current_callback.waiters) {
        callback_returns.fetch_add(1, std::memory_order_relaxed);
        futex(&callback_returns, FUTEX_WAKE, INT32_MAX);
    }
    return done;
}

/* The dispatch takes timer `t` off the queue in second `now` and runs its
 * callback next; a periodic timer's record stays here meanwhile. */
void callback_starts(timer_record *t, int64_t now) REQUIRES(queue_lock)
{
    current_callback.number = t->q.number;
    current_callback.wraps = t->wraps;
    if (periodic(t)) {
        current_callback.periodic = t;
        current_callback.stopped = false;
        current_callback.moved_to = ring_none;
        periodic_of(t)->ran_in = now;
        hold_number(t->q.number);
    }
}

/* A deletion or cancel of the periodic timer `key` names while its
 * callback runs: it runs no more.  Says whether it would have. */
bool stop_if_it_runs_again(const timer_key &key) REQUIRES(queue_lock)
{
    if (!current_callback.will_run_again(key))
        return false;
    current_callback.stopped = true;
    return true;
}

/* A reset of it: its next run, and its grid, in second `due`. */
bool move_if_it_runs_again(const timer_key &key, int64_t due) REQUIRES(queue_lock)
{
    if (!current_callback.will_run_again(key))
        return false;
    current_callback.moved_to = due;
    return true;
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

/* A step of the clock: the running periodic timer's grid and next run
 * move `by` with the queue's timers set with a delay. */
void move_running_by(int64_t by) REQUIRES(queue_lock)
{
    if (timer_record *t = current_callback.periodic) {
        move_periodic_by(periodic_of(t), by);
        if (current_callback.moved_to != ring_none)
            current_callback.moved_to = moved_by(current_callback.moved_to, by);
    }
}

/* In a child of fork(): no callback runs there but, if it forked in one,
 * its own, and a periodic timer forked in its callback runs no more. */
void callback_forget_in_child() REQUIRES(queue_lock)
{
    if (!alarm_thread_here) {
        current_callback.number = 0;
        current_callback.waiters = 0;
        current_callback.periodic = nullptr;
    }
    current_callback.stopped = true;
}

/* Until the alarm thread no longer runs the callback `key` names. */
void wait_while_running(const timer_key &key)
{
    bool counted = false;
    for (;;) {
        uint32_t seen;
        {
            queue_guard held(table_array::none);
            current_callback.waiters -= counted;
            if (!current_callback.is(key))
                return;
            ++current_callback.waiters;
            counted = true;
            seen = callback_returns.load(std::memory_order_relaxed);
        }
        futex(&callback_returns, FUTEX_WAIT, seen);
    }
}

} // namespace

#endif /* WAKEQ_PERIODIC_H */
