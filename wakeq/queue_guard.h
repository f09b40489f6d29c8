// SPDX-License-Identifier: MIT
/*
 * The section under the queue's lock: private to wakeq.cpp, installed with
 * nothing.
 *
 * This header owns the one protocol around timer_queue_mutex, written once
 * in queue_guard: an array the table of numbers may grow or shrink into is
 * allocated before the lock and offered under it; the arrays the table
 * lets go of are handed back under the lock and freed after the unlock.
 * So neither malloc nor free runs under the lock but where a thread
 * starts, which allocates: at load, initialize_thread_timer() creates the
 * alarm thread and calls pthread_atfork() under it, before any other
 * thread can want the lock; in a fork child, the first setting starts the
 * child's alarm thread (start_missing_alarm_thread()).  How the lock is
 * taken is queue_lock.h's alone.
 */
#ifndef WAKEQ_QUEUE_GUARD_H
#define WAKEQ_QUEUE_GUARD_H

#include "careless_threads.h"
#include "numbers.h"
#include "queue_lock.h"
#include "thread_safety.h"

namespace {

/* Holds timer_queue_mutex from construction until unlock() or the end of
 * its scope, with the table of numbers' protocol around it: fresh is
 * allocated before the lock, and unlock() frees what the table released
 * and what it did not take, before it returns (so the dispatch frees
 * before the callback, not after it), and looks for careless threads if
 * the section armed the alarm (careless_threads.h).
 *
 * Whether the table is offered an array: for a setting or a removal by a
 * host it is (offered); for a look, a move within the queue and the
 * dispatch it is not (none).  Draining a second of a million timers would
 * otherwise shrink the table a halving at a time, moving every record
 * left once per halving, while a table that empties goes back to the
 * static one at once anyway. */
enum class table_array { offered, none };

class SCOPED_CAPABILITY queue_guard {
public:
    explicit queue_guard(table_array use = table_array::offered) ACQUIRE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
        : fresh_(use == table_array::offered)
    {
        taking_ = lock_queue();
        fresh_.offer();
    }
    ~queue_guard() RELEASE() NO_THREAD_SAFETY_ANALYSIS
    {
        if (held_)
            unlock();
    }
    queue_guard(const queue_guard &) = delete;
    queue_guard &operator=(const queue_guard &) = delete;

    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS
    {
        released_.take();
        unlock_queue(taking_);
        held_ = false;
        released_.free();
        fresh_.discard();
        look_for_careless_threads();
    }

private:
    fresh_array fresh_;
    released_arrays released_;
    turn_to_pass taking_;
    bool held_ = true;
};

} // namespace

#endif /* WAKEQ_QUEUE_GUARD_H */
