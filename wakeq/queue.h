// SPDX-License-Identifier: MIT
/*
 * The queue: private to wakeq.cpp, installed with nothing.
 *
 * This room owns the timer record, the exported list at timer_queue and
 * the tree of due seconds; it never touches the table of numbers.
 *
 * Invariants, with timer_queue_mutex held:
 *   - the list after the head is sorted by the true due second (due), and
 *     within a second by setting order; each record's prev points to the
 *     record before it, or to the head;
 *   - the tree holds exactly one node per distinct due second in the list,
 *     and that node is the last record of its second (by_second);
 *   - q.expire_time is due saturated to 32 bits, so the host's copy sorts
 *     the list the same way.
 *
 * enqueue() puts a record behind every record due no later: behind the
 * last of its own second, found in the tree, or behind the node of the
 * latest earlier second.  O(log s) for s distinct seconds.  dequeue() is
 * O(1) for a record with a neighbour of its second after it, and O(log s)
 * for the last of its second, whose node goes to the record before it or
 * leaves the tree.
 */
#ifndef WAKEQ_QUEUE_H
#define WAKEQ_QUEUE_H

#include "rbtree.h"
#include "record_size.h"
#include "wakeq.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace {

/* A pending timer.  The host sees only q, as a link of the list at
 * timer_queue; behind it lie the true due second and the indexes. */
struct timer_record {
    timer_queue_t q;
    int64_t due;           /* q.expire_time before 2038, and after it too */
    timer_queue_t *prev;   /* the record before it, or the head */
    timer_record *chain;   /* the next in its number's bucket */
    timer_record **pprev;  /* what points to it there: taken out without a search */
    rb_node by_second;     /* in seconds, while it is the last of its second */
};
static_assert(sizeof(timer_record) <= timer_record_budget, "a timer must fit a 96-byte chunk");
static_assert(std::is_standard_layout_v<timer_record>, "offsetof must hold for the record");

/* Static, so that start-up cannot fail for want of memory. */
timer_queue_t queue_head;

/* The last timer of each due second, by that second.  Timers set for one
 * second join the end of its run, so the list needs no search to find a
 * new timer's place. */
rb_tree seconds;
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
/* Mutex held. */
void list_insert_after(timer_queue_t *prev, timer_record *t)
{
    t->q.next = prev->next;
    t->prev = prev;
    if (prev->next)
        record_of(prev->next)->prev = &t->q;
    prev->next = &t->q;
}

/* Mutex held.  Behind every timer due no later: the last one of its own
 * second if it has one, else the last of the latest earlier second. */
void enqueue(timer_record *t)
{
    rb_node **link = &seconds.root, *parent = nullptr;
    timer_record *before = nullptr;
    while (*link) {
        parent = *link;
        timer_record *r = second_owner(parent);
        if (r->due == t->due) {
            list_insert_after(&r->q, t);
            rb_replace(seconds, &r->by_second, &t->by_second);
            return;
        }
        bool later = t->due > r->due;
        if (later)
            before = r;
        link = &parent->child[later];
    }
    list_insert_after(before ? &before->q : timer_queue, t);
    rb_insert(seconds, &t->by_second, parent, link);
}

/* Mutex held.  Takes t out of the list and the tree of seconds: its node,
 * if it is the last of its second, passes to the record before it of the
 * same second, or leaves the tree. */
void dequeue(timer_record *t)
{
    timer_queue_t *prev = t->prev;
    timer_record *before = prev == timer_queue ? nullptr : record_of(prev);
    timer_record *after = record_of(t->q.next);
    if (!after || after->due != t->due) {
        if (before && before->due == t->due)
            rb_replace(seconds, &t->by_second, &before->by_second);
        else
            rb_erase(seconds, &t->by_second);
    }
    prev->next = t->q.next;
    if (after)
        after->prev = prev;
}

/* What the host sees of a due second: the same before 2038, and the
 * largest value after it, which still sorts the list right. */
int32_t saturate_to_int32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

} // namespace

#endif /* WAKEQ_QUEUE_H */
