// SPDX-License-Identifier: MIT
/*
 * Steps of the wall clock: private to wakeq.cpp, installed with nothing.
 *
 * This header owns the offset of the wall clock from CLOCK_MONOTONIC that
 * the due seconds of the timers set with a delay are counted on.  A timer
 * set with a delay is due after that delay of elapsed time, whatever the
 * wall clock does, as POSIX's relative timers are; one set at a second of
 * the wall clock (period_of_wall_clock) keeps to that clock.  A look once
 * a second of time(NULL), by the first call in it, and at each dispatch,
 * finds a step; every timer set with a delay then moves by it, in one
 * walk of the queue under the lock, and the ring follows (ring.h).
 */
#ifndef WAKEQ_CLOCK_STEPS_H
#define WAKEQ_CLOCK_STEPS_H

#include "clock.h"
#include "periodic.h"
#include "queue.h"
#include "ring.h"
#include "thread_safety.h"

#include <cstdint>
#include <cstdlib>

namespace {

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
};
CONSTANT_INIT clock_frame frame GUARDED_BY(queue_lock);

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
    move_running_by(by);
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

} // namespace

#endif /* WAKEQ_CLOCK_STEPS_H */
