// SPDX-License-Identifier: MIT
/*
 * The queue: private to wakeq.cpp, installed with nothing.
 *
 * This header owns the timer record, the exported list at timer_queue and
 * its two indexes of due seconds; it never touches the table of numbers.
 *
 *     list:   head -> [5 #2] -> [5 #4] -> [5 #7] -> [9 #3] -> [12 #6] <- tail
 *     tree:            5                  9          12      first of each second
 *     slots:                     5 ------/  9 ----/   12 ---/  last of each second
 *
 * Invariants, with timer_queue_mutex held:
 *   - the list after the head is sorted by the true due second (due), and
 *     within a second by setting order; each record's prev points to the
 *     record before it, or to the head; tail is the last record, or the
 *     head when the list is empty;
 *   - the tree of seconds holds exactly the first record of each distinct
 *     due second (by_second);
 *   - a slot, if not null, holds the last record of its own second; the
 *     slot of second s is slots[s mod slot_count], so seconds less than
 *     slot_count apart never share one, and a second whose slot another
 *     holds is found through the tree;
 *   - q.expire_time is due saturated to 32 bits, so the host's copy sorts
 *     the list the same way.
 *
 * Costs.  A timer joins the end of its second's run; the slot finds it in
 * O(1).  Only a new second, or one whose slot another second holds, walks
 * the tree: O(log s) for s distinct seconds.  Taking a record out is O(1),
 * but for the first of a second whose run it ends, which leaves the tree:
 * O(1) amortized rebalancing, after a walk down to its successor when the
 * node has two children, O(log s).  Whole-second timers mostly share
 * seconds: a million timers over an hour share 3,600.
 */
#ifndef WAKEQ_QUEUE_H
#define WAKEQ_QUEUE_H

#include "rbtree.h"
#include "record_budget.h"
#include "thread_safety.h"
#include "wakeq.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

namespace {

/* A pending timer.  The host sees only q, as a link of the list at
 * timer_queue; behind it lie the true due second and the indexes. */
struct timer_record {
    timer_queue_t q;
    int64_t due;           /* q.expire_time before 2038, and after it too */
    timer_queue_t *prev;   /* the record before it, or the head */
    timer_record *chain;   /* the next in its number's bucket */
    uint32_t wraps;        /* how often numbering had wrapped when it was set */
    int32_t period;        /* seconds between the runs of a periodic timer; 0: one-shot */
    rb_node by_second;     /* in the tree, while it is the first of its second */
};
static_assert(sizeof(timer_record) <= timer_record_budget, "a timer must fit a 96-byte chunk");
static_assert(std::is_standard_layout_v<timer_record>, "offsetof must hold for the record");

/* Static, so that start-up cannot fail for want of memory and an empty
 * queue holds no allocation. */
timer_queue_t queue_head;
timer_queue_t *queue_tail GUARDED_BY(queue_lock) = &queue_head;

/* The first timer of each due second, by that second. */
rb_tree seconds GUARDED_BY(queue_lock);

/* The last timer of a second, by the second modulo slot_count: 8,192
 * seconds, two and a quarter hours, without two seconds sharing a slot. */
constexpr size_t slot_count = size_t{1} << 13;
timer_record *slots[slot_count] GUARDED_BY(queue_lock);

/* The record that holds `member` as its field at `offset`; null for null. */
template <size_t offset, class Member>
timer_record *record_holding(Member *member)
{
    return member ? reinterpret_cast<timer_record *>(reinterpret_cast<char *>(member) - offset) : nullptr;
}

timer_record *record_of(timer_queue_t *q)
{
    return record_holding<offsetof(timer_record, q)>(q);
}

timer_record *second_owner(rb_node *n)
{
    return record_holding<offsetof(timer_record, by_second)>(n);
}
timer_record *&slot_of(int64_t second)
{
    return slots[static_cast<uint64_t>(second) & (slot_count - 1)];
}

void list_insert_after(timer_queue_t *prev, timer_record *t) REQUIRES(queue_lock)
{
    t->q.next = prev->next;
    t->prev = prev;
    if (prev->next)
        record_of(prev->next)->prev = &t->q;
    else
        queue_tail = &t->q;
    prev->next = &t->q;
}

/* Where a timer due in `due` goes: behind the last timer of
 * that second or, for a new second, of the latest earlier one; that is,
 * in front of the first timer of the next later second.  The walk finds
 * that second, and whether `due` has a node of its own. */
timer_queue_t *place_by_tree(int64_t due, rb_node ***link, rb_node **parent, bool *found) REQUIRES(queue_lock)
{
    rb_node *next_later = nullptr;
    *link = &seconds.root;
    *parent = nullptr;
    *found = false;
    while (**link) {
        *parent = **link;
        int64_t d = second_owner(*parent)->due;
        if (d == due) {
            *found = true;
            for (rb_node *n = (*parent)->child[1]; n; n = n->child[0])
                next_later = n;
            break;
        }
        if (due < d)
            next_later = *parent;
        *link = &(*parent)->child[due > d];
    }
    return next_later ? second_owner(next_later)->prev : queue_tail;
}

/* Behind every timer due no later. */
void enqueue(timer_record *t) REQUIRES(queue_lock)
{
    timer_record *&slot = slot_of(t->due);
    if (slot && slot->due == t->due) {
        list_insert_after(&slot->q, t);
        slot = t;
        return;
    }
    rb_node **link, *parent;
    bool found;
    list_insert_after(place_by_tree(t->due, &link, &parent, &found), t);
    if (!found)
        rb_insert(seconds, &t->by_second, parent, link);
    slot = t;
}

/* Takes t out of the list and the indexes: as the first of
 * its second it passes its node to the next of that second, or the node
 * leaves the tree; as the last, its slot passes to the one before it of
 * that second, or is emptied. */
void dequeue(timer_record *t) REQUIRES(queue_lock)
{
    timer_queue_t *prev = t->prev;
    timer_record *before = prev == &queue_head ? nullptr : record_of(prev);
    timer_record *after = record_of(t->q.next);
    bool first = !before || before->due != t->due;
    bool last = !after || after->due != t->due;
    if (first) {
        if (last)
            rb_erase(seconds, &t->by_second);
        else
            rb_replace(seconds, &t->by_second, &after->by_second);
    }
    if (last) {
        timer_record *&slot = slot_of(t->due);
        if (slot == t)
            slot = first ? nullptr : before;
    }
    prev->next = t->q.next;
    if (after)
        after->prev = prev;
    else
        queue_tail = prev;
}

/* What the host sees of a due second: the same before 2038, and the
 * largest value after it, which still sorts the list right. */
int32_t saturate_to_int32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

/* Makes t due in second `due`: the true second, and the host's view of it,
 * always set together.  Not while t is in the queue, which it would
 * leave out of order. */
void give_due(timer_record *t, int64_t due)
{
    t->due = due;
    t->q.expire_time = saturate_to_int32(due);
}

/* Moves t to second `due`, behind every timer due no later, as a new
 * setting would go; the last of its own second stays where it is. */
void requeue(timer_record *t, int64_t due) REQUIRES(queue_lock)
{
    if (t->due == due && slot_of(due) == t)
        return;
    dequeue(t);
    give_due(t, due);
    enqueue(t);
}

/* In a child of fork(), which starts with no timer: the list and its
 * indexes empty at once; the records are the child's copies of the
 * parent's, left as they are (freeing them would touch every page). */
void queue_forget() REQUIRES(queue_lock)
{
    queue_head.next = nullptr;
    queue_tail = &queue_head;
    seconds.root = nullptr;
    std::fill(std::begin(slots), std::end(slots), nullptr);
}


} // namespace

#endif /* WAKEQ_QUEUE_H */
