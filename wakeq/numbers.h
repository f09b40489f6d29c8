// SPDX-License-Identifier: MIT
/*
 * The table of numbers: private to wakeq.cpp, installed with nothing.
 *
 * This header owns the chained hash of every pending timer by number, its
 * resize, and the numbering: timer_number and each record's q.number,
 * chain and wraps, and what a number or a handle names (timer_key).  It
 * changes the list and the tree of seconds only through queue.h, as
 * withdraw() takes a timer off both.
 *
 * Invariants, with timer_queue_mutex held:
 *   - every pending record is in exactly one chain: old[i] for its bucket
 *     i in the old array while a resize runs and i >= moved, buckets[j]
 *     otherwise; a chain holds between a half and two records on average
 *     (the load the table keeps to), with no bound on one chain, so a record leaves it by a walk from
 *     its head;
 *   - count is the number of pending records; no two share a number, and
 *     none is above max_pending_since_empty, so a number above it needs no search (until the
 *     counter wraps, or a host moves it back, every new number is);
 *   - held is the number of the one timer that is pending though out of
 *     the table (a periodic timer whose callback runs, hold_number()), or
 *     0: numbering skips it as it skips the table's numbers;
 *   - wraps counts how often a number handed out was not above the one
 *     before (the counter wrapped, or a host moved it back); a record keeps
 *     the count of its setting, so that (wraps, number) never repeats;
 *   - buckets is small_table exactly when bits is min_bits; no heap array
 *     is then current, though old may still hold the one a shrink into
 *     small_table is moving records out of; an empty table is always
 *     small_table;
 *   - a locked section makes one change of the table, or in the dispatch
 *     two (a periodic timer back in, then the next due timer out), and
 *     lets go of at most two heap arrays: the old one a resize has emptied,
 *     once, and the current one when the table empties.  So released[]
 *     has room for what one section frees.
 */
#ifndef WAKEQ_NUMBERS_H
#define WAKEQ_NUMBERS_H

#include "queue.h"
#include "race_checkers.h"
#include "thread_safety.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {


/* Every pending timer by number, in a chained hash.  Between load 1/2 and 2
 * the table stays as it is; past either, a resize starts with an array the
 * next setting or deletion allocated before it took the lock, and every
 * change of the table moves a few buckets of the old array into the new,
 * so that no operation stops for a rehash.  The smallest array is static:
 * an empty queue holds no allocation. */
constexpr unsigned min_bits = 4;
constexpr unsigned max_bits = 30;
constexpr size_t moves_per_change = 4;
/* After a failed calloc the table waits this many changes before it asks
 * again, twice as many after each failure in a row, up to max_pause. */
constexpr unsigned min_pause = 64;
constexpr unsigned max_pause = 65536;

CONSTANT_INIT timer_record *small_table[size_t{1} << min_bits];

struct number_table {
    timer_record **buckets = small_table;
    unsigned bits = min_bits;
    timer_record **old = nullptr;      /* being emptied into buckets */
    unsigned old_bits = 0;
    size_t moved = 0;                  /* buckets of old emptied so far */
    size_t count = 0;
    timer_record **released[2] = {};   /* heap arrays let go of, to free after the unlock */
    int32_t max_pending_since_empty = 1;  /* no pending number is above it since the table was empty */
    int32_t held = 0;                  /* pending, though out of the table; 0: none */
    uint32_t wraps = 0;                /* how often the numbers handed out went back */
    int32_t given = 1;                 /* the last number handed out */
    unsigned pause = 0;                /* changes to make before asking for an array again */
    unsigned next_pause = min_pause;   /* the pause after the next failed calloc */
};
CONSTANT_INIT number_table numbers GUARDED_BY(queue_lock);

/* The bits of the array a resize needs, or 0: written under the lock, read
 * before it by whoever brings the array. */
CONSTANT_INIT std::atomic<unsigned> numbers_wanted{0};

/* Neighbouring numbers go to different buckets; each run of 2^bits numbers
 * is shuffled by its own mask, so that numbers spaced by a power of two
 * spread over the table instead of piling into a fraction of it. */
size_t bucket_of(int32_t number, unsigned bits)
{
    uint32_t n = static_cast<uint32_t>(number);
    uint64_t run = n >> bits;
    uint32_t mask = static_cast<uint32_t>((run * 0x9E3779B97F4A7C15u) >> 32);
    return (n ^ mask) & ((uint32_t{1} << bits) - 1);
}

/* The head of the chain that holds or will hold `number`. */
timer_record **chain_of(int32_t number) REQUIRES(queue_lock)
{
    if (numbers.old) {
        size_t i = bucket_of(number, numbers.old_bits);
        if (i >= numbers.moved)
            return &numbers.old[i];
    }
    return &numbers.buckets[bucket_of(number, numbers.bits)];
}

/* What points to the pending record with `number` (or to
 * null, at the end of its chain, if none has it). */
timer_record **link_to_number(int32_t number) REQUIRES(queue_lock)
{
    timer_record **link = chain_of(number);
    while (*link && (*link)->q.number != number)
        link = &(*link)->chain;
    return link;
}

/* Starts bringing the head of `number`'s chain into the cache. */
void prefetch_chain(int32_t number) REQUIRES(queue_lock)
{
    __builtin_prefetch(*chain_of(number));
}

timer_record *find_number(int32_t number) REQUIRES(queue_lock)
{
    return *link_to_number(number);
}

void push_chain(timer_record **head, timer_record *t)
{
    t->chain = *head;
    *head = t;
}

void release(timer_record **array) REQUIRES(queue_lock)
{
    if (array == small_table)
        return;
    int slot = numbers.released[0] ? 1 : 0;
    numbers.released[slot] = array;
}

/* The arrays the table let go of while the caller held the lock: take()
 * them before the unlock and free() them after it. */
struct released_arrays {
    timer_record **arrays[2] = {};
    void take() REQUIRES(queue_lock)
    {
        for (int i = 0; i < 2; ++i) {
            arrays[i] = numbers.released[i];
            numbers.released[i] = nullptr;
        }
    }
    void free()
    {
        for (timer_record **array : arrays)
            if (array)
                std::free(array);
    }
};

unsigned bits_wanted() REQUIRES(queue_lock)
{
    size_t size = size_t{1} << numbers.bits;
    if (numbers.count > 2 * size && numbers.bits < max_bits)
        return numbers.bits + 1;
    if (numbers.count < size / 2 && numbers.bits > min_bits)
        return numbers.bits - 1;
    return 0;
}

/* Starts emptying the table into `fresh` (zeroed, 2^bits
 * buckets) if a resize to that size is what it needs; says whether it did. */
bool start_resize(timer_record **fresh, unsigned bits) REQUIRES(queue_lock)
{
    if (numbers.old || bits_wanted() != bits)
        return false;
    numbers.old = numbers.buckets;
    numbers.old_bits = numbers.bits;
    numbers.moved = 0;
    numbers.buckets = fresh;
    numbers.bits = bits;
    numbers_wanted.store(0, std::memory_order_relaxed);
    numbers.next_pause = min_pause;
    return true;
}

void move_buckets(size_t n) REQUIRES(queue_lock)
{
    size_t size = size_t{1} << numbers.old_bits;
    for (; n > 0 && numbers.moved < size; --n) {
        timer_record *r = numbers.old[numbers.moved];
        numbers.old[numbers.moved++] = nullptr;
        while (r) {
            timer_record *next = r->chain;
            push_chain(&numbers.buckets[bucket_of(r->q.number, numbers.bits)], r);
            r = next;
        }
    }
    if (numbers.moved == size) {
        release(numbers.old);
        numbers.old = nullptr;
    }
}

/* The table empty: the static array, cleared, and nothing wanted. */
void empty_into_small_table() REQUIRES(queue_lock)
{
    memset(small_table, 0, sizeof small_table);
    numbers.buckets = small_table;
    numbers.bits = min_bits;
    numbers.old = nullptr;
    numbers_wanted.store(0, std::memory_order_relaxed);
    numbers.max_pending_since_empty = 1;
}

/* After every change of the table. */
void rebalance_numbers() REQUIRES(queue_lock)
{
    if (numbers.count == 0) {
        release(numbers.buckets);
        if (numbers.old)
            release(numbers.old);
        empty_into_small_table();
        return;
    }
    if (numbers.old) {
        move_buckets(moves_per_change);
        return;
    }
    if (numbers.pause) {
        --numbers.pause;
        return;
    }
    unsigned bits = bits_wanted();
    if (bits == min_bits) {
        memset(small_table, 0, sizeof small_table);
        start_resize(small_table, bits);
    } else {
        numbers_wanted.store(bits, std::memory_order_relaxed);
    }
}

/* At start-up.  `wanted` is read without the lock on purpose: a stale value
 * only makes an array that the table then declines, or none. */
void numbers_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&numbers_wanted, sizeof numbers_wanted);
    DRD_IGNORE_VAR(numbers_wanted);
}

/* No memory for a resize: stop asking for a while, so that a
 * machine short of memory is not asked again by every operation. */
void calloc_failed() REQUIRES(queue_lock)
{
    numbers_wanted.store(0, std::memory_order_relaxed);
    numbers.pause = numbers.next_pause;
    numbers.next_pause = std::min(2 * numbers.next_pause, max_pause);
}

/* Made before the lock: the zeroed array a resize waits for, if it waits
 * for one (none also when there is no memory for it, and then the table
 * stays as it is).  offer() it under the lock, and discard() after the
 * unlock what the table did not take. */
struct fresh_array {
    explicit fresh_array(bool wanted) : bits(wanted ? numbers_wanted.load(std::memory_order_relaxed) : 0) {}
    unsigned bits;
    timer_record **array = bits ? static_cast<timer_record **>(calloc(size_t{1} << bits, sizeof *array)) : nullptr;
    void offer() REQUIRES(queue_lock)
    {
        if (array && start_resize(array, bits))
            array = nullptr;
        else if (bits && !array)
            calloc_failed();
    }
    void discard()
    {
        if (array)
            free(array);
    }
};

/* How many timers the table holds: every pending one but a periodic timer
 * whose callback runs. */
size_t numbers_indexed() REQUIRES(queue_lock)
{
    return numbers.count;
}

/* Whether a pending timer has `number`. */
bool number_taken(int32_t number) REQUIRES(queue_lock)
{
    return number == numbers.held || (number <= numbers.max_pending_since_empty && find_number(number));
}

/* Indexes t under its number, which number_taken() has just found free. */
void index_number(timer_record *t) REQUIRES(queue_lock)
{
    numbers.max_pending_since_empty = std::max(numbers.max_pending_since_empty, t->q.number);
    push_chain(chain_of(t->q.number), t);
    ++numbers.count;
    rebalance_numbers();
}

/* Keeps `number` from being handed out while its timer is out of the
 * table, or lets it go again (0). */
void hold_number(int32_t number) REQUIRES(queue_lock)
{
    numbers.held = number;
}

/* `link` points to the record to take out of its chain. */
void unindex_number(timer_record **link) REQUIRES(queue_lock)
{
    *link = (*link)->chain;
    --numbers.count;
    rebalance_numbers();
}

/* In a child of fork(), which starts with no timer: the table empties at
 * once, and its arrays are the child's copies of the parent's, left as
 * they are (freeing them would touch every page).  Numbering goes on. */
void numbers_forget() REQUIRES(queue_lock)
{
    empty_into_small_table();
    numbers.count = 0;
    numbers.released[0] = numbers.released[1] = nullptr;
    numbers.pause = 0;
    numbers.held = 0;
}

/* The next number that no pending timer holds; past
 * INT32_MAX, or anywhere a host has put the counter below 2, it wraps to 2. */
void assign_number(timer_record *t) REQUIRES(queue_lock)
{
    int32_t next;
    do {
        next = timer_number >= 2 && timer_number < INT32_MAX ? timer_number + 1 : 2;
        numbers.wraps += next <= numbers.given;  /* wrapped, or a host moved it back */
        numbers.given = timer_number = next;
    } while (number_taken(next));
    t->q.number = next;
    t->wraps = numbers.wraps;
    index_number(t);
}

/* What a handle or a bare number asks for: a number, and the wraps it must
 * have been set in, unless any will do. */
struct timer_key {
    int32_t number;
    bool any_wraps;
    uint32_t wraps;
    bool matches(int32_t n, uint32_t w) const { return n == number && (any_wraps || w == wraps); }
};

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

/* At start-up, before any other thread can reach the queue. */
void numbers_start()
{
    timer_number = 1;
}

} // namespace

#endif /* WAKEQ_NUMBERS_H */
