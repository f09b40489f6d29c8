// SPDX-License-Identifier: MIT
/*
 * The queue's lock: private to wakeq.cpp, installed with nothing.
 *
 * This room owns the way timer_queue_mutex is taken and the protocol
 * around it, written once in queue_guard: an array the table of numbers
 * may grow or shrink into is allocated before the lock and offered under
 * it; the arrays the table lets go of are handed back under the lock and
 * freed after the unlock.  So neither malloc nor free ever runs under the
 * lock.  It also owns the fork handlers: fork() takes the lock, so a child
 * finds the queue whole and the lock free.
 */
#ifndef WAKEQ_QUEUE_LOCK_H
#define WAKEQ_QUEUE_LOCK_H

#include "numbers.h"

#include <pthread.h>

namespace {

/* Takes timer_queue_mutex.  It is held for a fraction of a microsecond, so
 * a thread that finds it taken tries again, for some tens of microseconds
 * at most, before it sleeps on it: sleeping and being woken cost a system
 * call each, several times the usual wait, and under a stream of settings
 * the lock would pass from sleeper to sleeper. */
void lock_queue()
{
    for (int tries = 0; tries < 1000; ++tries)
        if (pthread_mutex_trylock(&timer_queue_mutex) == 0)
            return;
    pthread_mutex_lock(&timer_queue_mutex);
}

/* Holds timer_queue_mutex from construction until unlock() or the end of
 * its scope, with the table of numbers' protocol around it.  Members are
 * made in order and destroyed in reverse: fresh is allocated before the
 * lock and released frees after the unlock.
 *
 * The dispatch passes resize = false: draining a second of a million
 * timers would otherwise shrink the table a halving at a time, moving every
 * record left once per halving (dispatch fell from 17 to 10 million
 * callbacks a second), while a table that empties goes back to the static
 * one at once anyway. */
class queue_guard {
public:
    explicit queue_guard(bool resize = true) : fresh_(resize)
    {
        lock_queue();
        fresh_.offer();
    }
    ~queue_guard()
    {
        if (held_)
            unlock();
    }
    queue_guard(const queue_guard &) = delete;
    queue_guard &operator=(const queue_guard &) = delete;

    void unlock()
    {
        released_.take();
        pthread_mutex_unlock(&timer_queue_mutex);
        held_ = false;
    }

private:
    fresh_array fresh_;
    released_arrays released_;
    bool held_ = true;
};

void lock_queue_for_fork()
{
    pthread_mutex_lock(&timer_queue_mutex);
}

void unlock_queue_after_fork()
{
    pthread_mutex_unlock(&timer_queue_mutex);
}

} // namespace

#endif /* WAKEQ_QUEUE_LOCK_H */
