// SPDX-License-Identifier: MIT
/*
 * The queue: private to wakeq.cpp, installed with nothing.
 *
 * This header owns the timer record, the exported list at timer_queue and
 * its two indexes of due seconds; it never touches the table of numbers.
 *
 *     list:   head -> [5 #2] -> [5 #4] -> [5 #7] -> [9 #3] -> [12 #6] <- tail
 *     prev:                 <-------  <-------
 *     tree:            5                          9          12      the first of each second
 *     slots:           5 #2, 5 #7                 9 #3       12 #6   its first and its last
 *
 * Invariants, with timer_queue_mutex held:
 *   - the list after the head is sorted by the true due second (due), and
 *     within a second by setting order; tail is the last record, or the
 *     head when the list is empty;
 *   - the tree of seconds holds exactly the first record of each distinct
 *     due second (by_second); every record but the first of a second
 *     names the record before it (prev);
 *   - the slot of second s is slots[s mod slot_count], so seconds less than
 *     slot_count apart never share one.  A slot is free, or holds the
 *     first and the last record of one second; a second takes its slot as
 *     it begins if the slot is free, and holds it to its end.  A second
 *     whose slot another holds is found through the tree, and its first
 *     record names its last (last); homeless_seconds counts those seconds,
 *     and a bit of slots_held is set exactly while its slot is held;
 *   - q.expire_time is due saturated to 32 bits, so the host's copy sorts
 *     the list the same way.
 *
 * Why no record links back into the second before its own, and the slot
 * keeps the last: a setting into a second that has timers then writes
 * two lines that another thread may hold, the slot and the last record of
 * its second, reached one after the other.  A link back from each
 * second's first would make it three, and threads that set and delete at
 * once make fewer pairs for each line more (docs/history.md).  What the first of a
 * second pays instead: as it leaves, it finds the second before through
 * the tree.
 *
 * Costs.  A timer joins the end of its second's run; the slot finds it in
 * O(1).  A new second needs the second before it.  While every second
 * holds its slot, and one of the few hundred seconds before holds one,
 * the bits of the held slots find it (look_back_words), and its node goes
 * in beside that second's, after a walk down to the node after: O(1) on
 * average, O(log s) at most for s distinct seconds.  Otherwise it walks
 * the tree, O(log s), as a second whose slot another holds always does.
 * Taking a record out is O(1), but for a record of a second whose slot
 * another holds, which finds its second through the tree, and for the
 * first of a second, which finds the second before there (O(1) on
 * average, O(log s) at most, and O(1) for the first record of all) and,
 * when it ends its second's run, leaves it: O(1) amortized rebalancing,
 * after a walk down to its successor when the node has two children,
 * O(log s).  Whole-second timers mostly share seconds: a million timers
 * over an hour share 3,600.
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
    union {
        timer_queue_t *prev;  /* but for the first of its second: the record before it */
        timer_record *last;   /* for the first of a second whose slot another holds: its last */
    };
    timer_record *chain;   /* the next in its number's bucket */
    uint32_t wraps;        /* how often numbering had wrapped when it was set */
    int32_t period;        /* seconds between the runs of a periodic timer; 0: one-shot */
    rb_node by_second;     /* in the tree, while it is the first of its second */
};
static_assert(sizeof(timer_record) <= timer_record_budget, "a timer must fit a 96-byte chunk");
static_assert(std::is_standard_layout_v<timer_record>, "offsetof must hold for the record");

/* Static, so that start-up cannot fail for want of memory and an empty
 * queue holds no allocation. */
CONSTANT_INIT timer_queue_t queue_head{};
CONSTANT_INIT timer_queue_t *queue_tail GUARDED_BY(queue_lock) = &queue_head;

/* The first timer of each due second, by that second. */
CONSTANT_INIT rb_tree seconds GUARDED_BY(queue_lock){};

/* The first and the last timer of a second, by the second modulo
 * slot_count: 8,192 seconds, two and a quarter hours, without two seconds
 * sharing a slot.  Both null when the slot is free; a second takes a free
 * slot as it begins and keeps it to its end. */
struct second_slot {
    timer_record *first;
    timer_record *last;
};
constexpr size_t slot_count = size_t{1} << 13;
CONSTANT_INIT second_slot slots[slot_count] GUARDED_BY(queue_lock){};

/* A bit for each slot a second holds, so that a look back for the latest
 * earlier second skips free slots 64 at a time. */
constexpr size_t bits_per_word = 64;
CONSTANT_INIT uint64_t slots_held[slot_count / bits_per_word] GUARDED_BY(queue_lock);

/* How many seconds began while another second held their slot.  While
 * there is none, every second holds its slot: a free slot says its second
 * has no timer, and the slots alone say which second comes before. */
CONSTANT_INIT size_t homeless_seconds GUARDED_BY(queue_lock);

/* A look back through the slots gives up after this many words of bits
 * (512 seconds), or after this many slots held by seconds farther off,
 * and the tree answers instead. */
constexpr size_t look_back_words = 8;
constexpr int look_back_misses = 4;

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
second_slot &slot_of(int64_t second) REQUIRES(queue_lock)
{
    return slots[static_cast<uint64_t>(second) & (slot_count - 1)];
}

/* The slot of second `due` if that second holds it, or null. */
second_slot *own_slot(int64_t due) REQUIRES(queue_lock)
{
    second_slot &slot = slot_of(due);
    return slot.last && slot.last->due == due ? &slot : nullptr;
}

/* Sets or clears the bit of `slot` in slots_held. */
void mark_held(const second_slot &slot, bool held) REQUIRES(queue_lock)
{
    size_t i = static_cast<size_t>(&slot - slots);
    uint64_t bit = uint64_t{1} << (i % bits_per_word);
    uint64_t &word = slots_held[i / bits_per_word];
    word = held ? word | bit : word & ~bit;
}

void hold_slot(second_slot &slot, timer_record *t) REQUIRES(queue_lock)
{
    slot = {t, t};
    mark_held(slot, true);
}

void free_slot(second_slot &slot) REQUIRES(queue_lock)
{
    slot = {};
    mark_held(slot, false);
}

/* The first timer of the latest second before `due`, found through the
 * slots, or null when they cannot tell or there is none: a second without
 * its slot may lie between, or the look gives up first. */
timer_record *first_held_before(int64_t due) REQUIRES(queue_lock)
{
    timer_record *head = record_of(queue_head.next);
    if (homeless_seconds || !head || head->due >= due)
        return nullptr;
    const uint64_t start = static_cast<uint64_t>(due) - 1;
    const size_t from = start & (slot_count - 1);
    const size_t words = slot_count / bits_per_word;
    int misses = 0;
    for (size_t n = 0; n < look_back_words; ++n) {
        size_t w = (from / bits_per_word + words - n) % words;
        uint64_t held = slots_held[w];
        if (n == 0)
            held &= ~uint64_t{0} >> (bits_per_word - 1 - from % bits_per_word);
        while (held) {
            size_t bit = bits_per_word - 1 - static_cast<size_t>(__builtin_clzll(held));
            size_t i = w * bits_per_word + bit;
            uint64_t second = start - ((from - i) & (slot_count - 1));
            if (static_cast<uint64_t>(slots[i].first->due) == second)
                return slots[i].first;
            if (++misses == look_back_misses)
                return nullptr;
            held &= ~(uint64_t{1} << bit);
        }
    }
    return nullptr;
}

/* Where in the tree a second goes that comes right after the second of
 * `before`'s node: its right child, or the left child of the node after it. */
void place_after(rb_node *before, rb_node ***link, rb_node **parent)
{
    *parent = before;
    *link = &before->child[1];
    for (rb_node *n = **link; n; n = n->child[0]) {
        *parent = n;
        *link = &n->child[0];
    }
}

/* The walk down the tree for second `due`: the link that holds its node,
 * or where the node would go, and the node of the latest earlier second. */
struct tree_place {
    rb_node **link;
    rb_node *parent;
    rb_node *earlier;
};

tree_place walk_seconds(int64_t due) REQUIRES(queue_lock)
{
    tree_place p{&seconds.root, nullptr, nullptr};
    while (*p.link) {
        int64_t d = second_owner(*p.link)->due;
        if (d == due)
            break;
        p.parent = *p.link;
        if (due > d)
            p.earlier = p.parent;
        p.link = &p.parent->child[due > d];
    }
    return p;
}

/* Where the last timer of the second that `first` begins is kept. */
timer_record *&last_of(timer_record *first) REQUIRES(queue_lock)
{
    second_slot *slot = own_slot(first->due);
    return slot ? slot->last : first->last;
}

/* Whether t is the last timer of its second: the list says so, as the
 * timer after it is of a later second, without a look at the indexes. */
bool ends_its_second(const timer_record *t) REQUIRES(queue_lock)
{
    const timer_record *next = record_of(t->q.next);
    return !next || next->due != t->due;
}

/* The last timer of the second that `first` begins: first itself when it
 * ends its second, which spares a sparse queue the look at the slot. */
timer_record *last_of_second(timer_record *first) REQUIRES(queue_lock)
{
    return ends_its_second(first) ? first : last_of(first);
}

/* What comes before first, the first timer of its second: the last timer
 * of the second before, or the head. */
timer_queue_t *end_of_second_before(timer_record *first) REQUIRES(queue_lock)
{
    if (queue_head.next == &first->q)
        return &queue_head;
    return &last_of_second(second_owner(rb_prev(&first->by_second)))->q;
}

void link_after(timer_queue_t *before, timer_record *t) REQUIRES(queue_lock)
{
    t->q.next = before->next;
    before->next = &t->q;
    if (!t->q.next)
        queue_tail = &t->q;
}

void unlink_after(timer_queue_t *before, timer_record *t) REQUIRES(queue_lock)
{
    before->next = t->q.next;
    if (!t->q.next)
        queue_tail = before;
}

/* t behind `last`, the last timer of t's second, which t becomes. */
void append_to_second(timer_record *&last, timer_record *t) REQUIRES(queue_lock)
{
    link_after(&last->q, t);
    t->prev = &last->q;
    last = t;
}

/* Behind every timer due no later: behind the last of its second, or for
 * a new second, behind the last of the latest earlier one. */
void enqueue(timer_record *t) REQUIRES(queue_lock)
{
    if (second_slot *slot = own_slot(t->due)) {
        append_to_second(slot->last, t);
        return;
    }
    tree_place p{};
    timer_record *earlier = first_held_before(t->due);
    if (earlier) {
        place_after(&earlier->by_second, &p.link, &p.parent);
    } else {
        p = walk_seconds(t->due);
        if (timer_record *first = second_owner(*p.link)) {
            append_to_second(first->last, t);  /* a second whose slot another holds */
            return;
        }
        earlier = second_owner(p.earlier);
    }
    link_after(earlier ? &last_of_second(earlier)->q : &queue_head, t);
    rb_insert(seconds, &t->by_second, p.parent, p.link);
    second_slot &slot = slot_of(t->due);
    if (!slot.last) {
        hold_slot(slot, t);
    } else {
        t->last = t;
        ++homeless_seconds;
    }
}

/* Takes t out of the list and the indexes.  The first of a second passes
 * its node, and its place in the slot, to the next of that second, or the
 * second leaves the tree and its slot; the last of a second passes the
 * role to the one before it. */
void dequeue(timer_record *t) REQUIRES(queue_lock)
{
    second_slot *slot = own_slot(t->due);
    timer_record *first = slot ? slot->first : second_owner(*walk_seconds(t->due).link);
    timer_record *&last = slot ? slot->last : first->last;
    timer_record *after = record_of(t->q.next);
    if (t != first) {
        unlink_after(t->prev, t);
        if (last == t)
            last = record_of(t->prev);
        else
            after->prev = t->prev;
        return;
    }
    unlink_after(end_of_second_before(t), t);
    if (last == t) {
        rb_erase(seconds, &t->by_second);
        if (slot)
            free_slot(*slot);
        else
            --homeless_seconds;
        return;
    }
    rb_replace(seconds, &t->by_second, &after->by_second);
    if (slot)
        slot->first = after;
    else
        after->last = last;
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
    if (t->due == due && ends_its_second(t))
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
    std::fill(std::begin(slots), std::end(slots), second_slot{});
    std::fill(std::begin(slots_held), std::end(slots_held), 0);
    homeless_seconds = 0;
}


/* The first pending timer, or null. */
timer_record *first_pending() REQUIRES(queue_lock)
{
    return record_of(queue_head.next);
}

/* What first_due() gives for an empty queue: the ring's ring_none. */
constexpr int64_t no_due = INT64_MAX;

/* The due second of the first pending timer, or no_due. */
int64_t first_due() REQUIRES(queue_lock)
{
    timer_record *first = first_pending();
    return first ? first->due : no_due;
}

/* At start-up, before any other thread can reach the queue: the list
 * exported at timer_queue, empty. */
void queue_start()
{
    queue_head.next = nullptr;
    queue_head.expire_time = -1;
    timer_queue = &queue_head;
}

} // namespace

#endif /* WAKEQ_QUEUE_H */
