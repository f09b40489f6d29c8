// SPDX-License-Identifier: MIT
/*
 * The queue's lock: private to wakeq.cpp, installed with nothing.
 *
 * This room owns the way timer_queue_mutex is taken and let go, the
 * alarm thread's precedence, and the fork handlers: fork() takes the lock,
 * so a child finds the queue whole and the lock free.  It knows nothing of
 * the queue; what the queue does around the lock, queue_guard.h does.
 */
#ifndef WAKEQ_QUEUE_LOCK_H
#define WAKEQ_QUEUE_LOCK_H

#include "clock.h"
#include "race_checkers.h"
#include "thread_safety.h"
#include "wakeq.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* Taking the lock.  glibc's mutex lets any running thread take a freed
 * lock ahead of the sleeper it wakes, so a sleeper may wait without end.
 * So a thread that cannot have the mutex at once takes a ticket at the
 * gate, where tickets get the lock in their order, and sleeps on its
 * ticket's slot (a futex) until its turn; the turn's holder moves the turn
 * on as it unlocks.  The mutex is still taken inside the gate, so a host
 * that reads the queue under it is kept out as before.
 *
 *     arrivals -> [gate: 7 8 9]    the turn is 7's, whose holder takes
 *                                  timer_queue_mutex; 8 and 9 sleep on
 *                                  slots 8 and 9; 7's unlock moves it to 8
 *
 * An arrival tries the mutex once ahead of the gate, since a thread that
 * keeps the queue's lines in its cache makes many calls in the time one
 * hand-off takes; but only barge_quota times in a row while anyone waits
 * there, so every thread gets its share.  A turn's holder, for the same
 * cache, leaves the mutex to its holder until that thread is gone: it
 * looks at queue_takings every few microseconds and tries only when no
 * thread of ours took the mutex since its last look (each look takes a
 * line from the holder's cache, and a sleeper in the mutex costs a system
 * call at every unlock); it sleeps there only after turn_looks looks.  No
 * one else waits awake: a spinner takes a processor from the holder, and
 * the lock made more pairs without (docs/testing.md has the figures).
 *
 * The turn goes to a ticket, not a thread, so a waiter that stalls as its
 * turn comes (in a signal handler, preempted, stopped) holds up those
 * behind it only for a while: the turn carries the instant it came, and
 * once it has stayed skip_after_ms (from that instant, or from a waiter's
 * own arrival if later) the first waiter to look moves it on; the stalled
 * waiter finds its turn passed and takes a new ticket.  Waiters sleep
 * until that instant, so k stalled tickets in a row hold up those behind
 * for k * skip_after_ms.  A skipped waiter must not go on to the mutex
 * without a turn: every turn's holder would go ahead of it, without end.
 *
 * The alarm thread goes first, in the dispatch and in its callbacks' calls
 * alike.  It never joins the gate: it raises alarm_first and takes the
 * mutex, and while alarm_first is up no host thread tries the mutex (one
 * that took it as the flag rose lets go), so a dispatch waits for one
 * holder at most.
 *
 * tests/model/queue_lock.pml is this protocol as a model, which spin
 * checks in every interleaving of three host threads, one of them forking,
 * and the alarm thread.  The branches marked "a race" are taken or not as
 * the threads' timing falls: the model takes them all, and the coverage
 * bound leaves them out. */
/* A turn's holder's pauses between two looks at queue_takings (some 35 ns
 * each on the processors measured): some 3 µs, a few dozen takings of a
 * holder that keeps the lock. */
constexpr int look_spins = 100;
/* A turn's holder's looks before it sleeps in the mutex: some 200 µs,
 * longer than a holder's barge_quota takings. */
constexpr int turn_looks = 60;
/* How long a turn may stay where it is before a waiter behind moves it
 * on: longer than a holder that runs takes to use it, even asleep in the
 * mutex behind 64 threads' quotas under a sanitizer, and short beside a
 * signal handler or a stopped thread. */
constexpr uint32_t skip_after_ms = 200;
/* Takings in a row outside the gate: enough to keep most of the cache's
 * gain, few enough that under 64 threads a waiter's turn comes within a
 * few milliseconds. */
constexpr int barge_quota = 512;

/* The gate, written with atomics under no lock: the next ticket to hand
 * out, which arrivals move on, and the turn, which the holder of a turn
 * moves on as it unlocks, or the waiter that skips it.  The turn is one
 * word, so that no waiter pairs a ticket with the instant another came:
 * the ticket whose turn it is below, and above it when the turn came to
 * that ticket (CLOCK_MONOTONIC's milliseconds, modulo 2^32).  The gate is
 * in use while the ticket to hand out and the one served differ.  They sit
 * on lines of their own: arrivals write the one, every waiter reads the
 * other. */
alignas(64) std::atomic<uint32_t> gate_tickets{0};
alignas(64) std::atomic<uint64_t> gate_turn{0};

uint32_t serving_of(uint64_t turn)
{
    return static_cast<uint32_t>(turn);
}

uint32_t came_of(uint64_t turn)
{
    return static_cast<uint32_t>(turn >> 32);
}

/* Where the waiters whose tickets share a slot sleep: rings moves on when
 * a turn comes to one of them while any sleeps there. */
struct alignas(64) gate_slot {
    std::atomic<uint32_t> rings{0};
    std::atomic<uint32_t> sleepers{0};
};
constexpr uint32_t gate_slot_count = 64;
gate_slot gate_slots[gate_slot_count];

/* The takings and lettings go of the mutex by threads of ours: odd while
 * one holds it (a host's reader does not count, and a turn's holder then
 * simply fails its try).  Only the holder writes it. */
std::atomic<uint32_t> queue_takings{0};
/* The calling thread's takings in a row outside the gate.  Read at every
 * taking, so from the static TLS block: the default model would call
 * __tls_get_addr each time, a tenth of a set+delete pair. */
thread_local int barged __attribute__((tls_model("initial-exec")));

/* Set on the alarm thread alone, as it starts: every taking there, the
 * dispatch's and its callbacks' calls alike, goes first, so that a
 * callback that sets a timer does not hold up the next behind the gate. */
thread_local bool alarm_thread_here __attribute__((tls_model("initial-exec")));

/* Up while the alarm thread waits for the lock or holds it; a futex word. */
constexpr uint32_t alarm_away = 0, alarm_in = 1, alarm_in_watched = 2;
std::atomic<uint32_t> alarm_first{alarm_away};

/* What a turn's holder does between two looks at queue_takings. */
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout = nullptr)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

void count_taking()
{
    queue_takings.store(queue_takings.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

/* Every unlock of a thread of ours that holds the mutex: the count of
 * takings falls back to even first. */
void let_go()
{
    count_taking();
    pthread_mutex_unlock(&timer_queue_mutex);
}

bool alarm_thread_in()
{
    return alarm_first.load(std::memory_order_acquire) != alarm_away;
}

/* A host thread about to take the mutex lets the alarm thread go first. */
void wait_for_alarm_thread()
{
    for (;;) {
        uint32_t seen = alarm_first.load(std::memory_order_acquire);
        if (seen == alarm_away)
            return;
        if (seen == alarm_in && !alarm_first.compare_exchange_weak(seen, alarm_in_watched))  // GCOVR_EXCL_BR_LINE: a race
            continue;
        futex(&alarm_first, FUTEX_WAIT, alarm_in_watched);
    }
}

void lock_queue_first()
{
    alarm_first.store(alarm_in, std::memory_order_seq_cst);
    pthread_mutex_lock(&timer_queue_mutex);
    count_taking();
}

void unlock_queue_first()
{
    let_go();
    if (alarm_first.exchange(alarm_away, std::memory_order_release) == alarm_in_watched)
        futex(&alarm_first, FUTEX_WAKE, INT32_MAX);
}

bool gate_in_use()
{
    return gate_tickets.load(std::memory_order_relaxed) != serving_of(gate_turn.load(std::memory_order_relaxed));
}

/* Whether the turn, at `serving`, has gone past `ticket`. */
bool turn_passed(uint32_t ticket, uint32_t serving)
{
    return static_cast<int32_t>(serving - ticket) > 0;
}

/* Whether it has come to `ticket`, or gone past it. */
bool turn_reached(uint32_t ticket, uint32_t serving)
{
    return serving == ticket || turn_passed(ticket, serving);
}

/* CLOCK_MONOTONIC in milliseconds, modulo 2^32: a turn's instants. */
uint32_t monotonic_ms()
{
    return static_cast<uint32_t>(clock_ns(CLOCK_MONOTONIC) / ns_per_ms);
}

/* Moves the turn on from `from`, unless someone did already, and wakes the
 * next ticket's waiter if it sleeps.  The move and the look at sleepers
 * are both sequentially consistent, as are the sleeper's count and its
 * look at the turn in sleep_for_turn(): one of the two sees the other, so
 * no wake-up is lost. */
void pass_turn(uint32_t from)
{
    uint64_t turn = gate_turn.load(std::memory_order_seq_cst);
    if (serving_of(turn) != from)  // GCOVR_EXCL_BR_LINE: a race
        return;
    uint64_t next = uint64_t{monotonic_ms()} << 32 | (from + 1);
    if (!gate_turn.compare_exchange_strong(turn, next, std::memory_order_seq_cst))  // GCOVR_EXCL_BR_LINE: a race
        return;  // GCOVR_EXCL_LINE: a race of two movers within instructions; the model checks it
    gate_slot &slot = gate_slots[(from + 1) % gate_slot_count];
    if (slot.sleepers.load(std::memory_order_seq_cst) == 0)
        return;
    slot.rings.fetch_add(1, std::memory_order_seq_cst);
    futex(&slot.rings, FUTEX_WAKE, INT32_MAX);
}

/* Sleeps on the ticket's slot until a turn comes to it, or for `ms`. */
void sleep_for_turn(uint32_t ticket, uint32_t ms)
{
    gate_slot &slot = gate_slots[ticket % gate_slot_count];
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    uint32_t rang = slot.rings.load(std::memory_order_seq_cst);
    if (!turn_reached(ticket, serving_of(gate_turn.load(std::memory_order_seq_cst)))) {  // GCOVR_EXCL_BR_LINE: a race
        timespec left = timespec_of(int64_t{ms} * ns_per_ms);
        futex(&slot.rings, FUTEX_WAIT, rang, &left);
    }
    slot.sleepers.fetch_sub(1, std::memory_order_relaxed);
}

/* Until `ticket`'s turn comes (true) or goes past it, skipped (false);
 * meanwhile the waiter skips a turn ahead of it that stayed skip_after_ms,
 * counted from the turn's coming or from the waiter's arrival, the later:
 * a gate found idle holds the instant of a turn that came to no one. */
bool wait_for_turn(uint32_t ticket)
{
    uint32_t arrived = monotonic_ms();
    for (;;) {
        uint64_t turn = gate_turn.load(std::memory_order_acquire);
        uint32_t serving = serving_of(turn);
        if (turn_reached(ticket, serving))
            return serving == ticket;
        uint32_t since = static_cast<int32_t>(came_of(turn) - arrived) > 0 ? came_of(turn) : arrived;
        auto left = static_cast<int32_t>(since + skip_after_ms - monotonic_ms());
        if (left <= 0)
            pass_turn(serving);
        else
            sleep_for_turn(ticket, static_cast<uint32_t>(left));
    }
}

/* A host thread's look at alarm_first and its taking of the mutex are two
 * steps, and the alarm thread may come between them: so it looks again
 * once it has the mutex, and if the alarm thread came, lets go at once.
 * Else every host between the two steps would go ahead of the dispatch.
 * (Taking the mutex is a locked instruction, which keeps this look behind
 * it; a look that came too soon would let one more host go ahead, never
 * two threads hold the lock.) */
bool alarm_thread_came()
{
    return alarm_first.load(std::memory_order_seq_cst) != alarm_away;
}

bool try_queue()
{
    if (alarm_thread_in() || pthread_mutex_trylock(&timer_queue_mutex) != 0)
        return false;
    if (alarm_thread_came()) {
        pthread_mutex_unlock(&timer_queue_mutex);
        return false;
    }
    count_taking();
    return true;
}

bool may_barge()
{
    return barged < barge_quota || !gate_in_use();
}

/* The count stops at the quota: a thread alone takes the lock ahead of an
 * empty gate without end, and an int counted further would overflow. */
void count_barge()
{
    if (barged < barge_quota)
        ++barged;
}

/* Whether no thread of ours held the lock at a look, nor took it before
 * the next, look_spins pauses later. */
bool free_over_a_pause()
{
    uint32_t seen = queue_takings.load(std::memory_order_relaxed);
    for (int i = 0; i < look_spins; ++i)
        cpu_relax();
    return seen % 2 == 0 && queue_takings.load(std::memory_order_relaxed) == seen;
}

/* A turn's holder takes the mutex (true): by looks while threads with
 * quota left go first, asleep in the mutex only after turn_looks of them.
 * A turn skipped meanwhile is given up (false). */
bool take_turn(uint32_t ticket)
{
    for (int looks = 0; looks < turn_looks; ++looks) {
        if (serving_of(gate_turn.load(std::memory_order_relaxed)) != ticket)  // GCOVR_EXCL_BR_LINE: a race
            return false;  // GCOVR_EXCL_LINE: a skip within a holder's 200 µs of looks; the model checks it
        wait_for_alarm_thread();
        if (free_over_a_pause() && try_queue())
            return true;
    }
    for (;;) {
        wait_for_alarm_thread();
        pthread_mutex_lock(&timer_queue_mutex);
        if (!alarm_thread_came())
            break;
        pthread_mutex_unlock(&timer_queue_mutex);
    }
    count_taking();
    return true;
}

/* What a taking leaves its unlock to do: a turn of the gate to pass on. */
struct queue_taking {
    bool gated = false;
    uint32_t ticket = 0;
};

/* Takes timer_queue_mutex, first on the alarm thread. */
queue_taking lock_queue()
{
    if (alarm_thread_here) {
        lock_queue_first();
        return {};
    }
    if (may_barge() && try_queue()) {
        count_barge();
        return {};
    }
    barged = 0;
    uint32_t ticket;
    do
        ticket = gate_tickets.fetch_add(1, std::memory_order_seq_cst);
    while (!wait_for_turn(ticket) || !take_turn(ticket));  // GCOVR_EXCL_BR_LINE: a race
    return {true, ticket};
}

void unlock_queue(const queue_taking &taking)
{
    if (alarm_thread_here) {
        unlock_queue_first();
        return;
    }
    let_go();
    if (taking.gated)
        pass_turn(taking.ticket);
}

/* At start-up: the race checkers do not know these atomics. */
void gate_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&gate_tickets, sizeof gate_tickets);
    VALGRIND_HG_DISABLE_CHECKING(&gate_turn, sizeof gate_turn);
    VALGRIND_HG_DISABLE_CHECKING(gate_slots, sizeof gate_slots);
    VALGRIND_HG_DISABLE_CHECKING(&alarm_first, sizeof alarm_first);
    VALGRIND_HG_DISABLE_CHECKING(&queue_takings, sizeof queue_takings);
    DRD_IGNORE_VAR(queue_takings);
    DRD_IGNORE_VAR(alarm_first);
    DRD_IGNORE_VAR(gate_tickets);
    DRD_IGNORE_VAR(gate_turn);
    DRD_IGNORE_VAR(gate_slots);
}

/* fork() handlers: the forking thread holds the lock across fork(), so the
 * child gets the lock free and the gate empty (the threads that waited
 * there are not in the child); wakeq.cpp's child handler resets the rest
 * before it calls unlock_queue_in_child(). */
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
    gate_tickets.store(0, std::memory_order_relaxed);
    gate_turn.store(0, std::memory_order_relaxed);
    for (gate_slot &slot : gate_slots)
        slot.sleepers.store(0, std::memory_order_relaxed);
    alarm_first.store(alarm_away, std::memory_order_relaxed);
    let_go();
}

} // namespace

#endif /* WAKEQ_QUEUE_LOCK_H */
