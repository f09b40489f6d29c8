// SPDX-License-Identifier: MIT
/*
 * The gate of the queue's lock: private to wakeq.cpp, installed with
 * nothing.  queue_lock.h sends a waiter here once the lock has turned fair
 * and takes the mutex for the holder of a turn; this header owns the
 * tickets and the turn, and knows nothing of the mutex.
 *
 *     tickets handed out: 7 8 9     the turn is 7's; 8 and 9 sleep on
 *     turn: 7, came at t            their slots; 7's unlock moves it to 8
 *
 * The turn goes to a ticket, not a thread, so a waiter that stalls as its
 * turn comes (in a signal handler, preempted, stopped) holds up those
 * behind it for a while only: the turn carries the instant it came, and
 * once it has stayed skip_after_ms (from that instant, or from a waiter's
 * own arrival if later) the first waiter to look moves it on; the stalled
 * waiter finds its turn gone and takes a new ticket.  k stalled tickets in
 * a row hold up those behind for k * skip_after_ms.
 */
#ifndef WAKEQ_GATE_H
#define WAKEQ_GATE_H

#include "clock.h"
#include "futex.h"
#include "race_checkers.h"
#include "thread_safety.h"

#include <atomic>
#include <cstdint>

namespace {

/* How long a turn may stay where it is before a waiter behind moves it
 * on: longer than a holder that runs takes to use it, even behind a crowd
 * under a sanitizer, and short beside a signal handler or a stopped
 * thread. */
constexpr uint32_t skip_after_ms = 200;

/* The gate: the next ticket to hand out, and the turn, one word, so that
 * no waiter pairs a ticket with the instant another came: the ticket whose
 * turn it is below, and above it when the turn came to that ticket
 * (CLOCK_MONOTONIC's milliseconds, modulo 2^32). */
CONSTANT_INIT alignas(64) std::atomic<uint32_t> gate_tickets{0};
CONSTANT_INIT alignas(64) std::atomic<uint64_t> gate_turn{0};

/* Where the waiters whose tickets share a slot sleep: wakes moves on when
 * a turn comes to one of them while any sleeps there. */
struct alignas(64) gate_slot {
    std::atomic<uint32_t> wakes{0};
    std::atomic<uint32_t> sleepers{0};
};
constexpr uint32_t gate_slot_count = 64;
CONSTANT_INIT gate_slot gate_slots[gate_slot_count];

uint32_t serving_of(uint64_t turn)
{
    return static_cast<uint32_t>(turn);
}

uint32_t came_of(uint64_t turn)
{
    return static_cast<uint32_t>(turn >> 32);
}

uint32_t monotonic_ms()
{
    return static_cast<uint32_t>(clock_ns(CLOCK_MONOTONIC) / ns_per_ms);
}

/* Whether the turn, at `serving`, has come to `ticket` or gone past it. */
bool turn_reached(uint32_t ticket, uint32_t serving)
{
    return static_cast<int32_t>(serving - ticket) >= 0;
}

/* Moves the turn on from `from`, unless someone did already, and wakes the
 * next ticket's waiter if it sleeps.  The move and the look at sleepers
 * are both sequentially consistent, as are the sleeper's count and its
 * look at the turn in sleep_for_turn(): one of the two sees the other. */
void pass_turn(uint32_t from)
{
    uint64_t turn = gate_turn.load(std::memory_order_seq_cst);
    if (serving_of(turn) != from)  // GCOVR_EXCL_BR_LINE: a race
        return;  // GCOVR_EXCL_LINE: a race; the model checks it
    uint64_t next = uint64_t{monotonic_ms()} << 32 | (from + 1);
    if (!gate_turn.compare_exchange_strong(turn, next, std::memory_order_seq_cst))  // GCOVR_EXCL_BR_LINE: a race
        return;  // GCOVR_EXCL_LINE: a race of two movers within instructions; the model checks it
    gate_slot &slot = gate_slots[(from + 1) % gate_slot_count];
    if (slot.sleepers.load(std::memory_order_seq_cst) == 0)
        return;
    slot.wakes.fetch_add(1, std::memory_order_seq_cst);
    futex(&slot.wakes, FUTEX_WAKE, INT32_MAX);
}

/* Sleeps on the ticket's slot until a turn comes to it, or for `ms`. */
void sleep_for_turn(uint32_t ticket, uint32_t ms)
{
    gate_slot &slot = gate_slots[ticket % gate_slot_count];
    slot.sleepers.fetch_add(1, std::memory_order_seq_cst);
    uint32_t woken = slot.wakes.load(std::memory_order_seq_cst);
    if (!turn_reached(ticket, serving_of(gate_turn.load(std::memory_order_seq_cst)))) {  // GCOVR_EXCL_BR_LINE: a race
        timespec left = timespec_of(int64_t{ms} * ns_per_ms);
        futex(&slot.wakes, FUTEX_WAIT, woken, &left);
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

/* In a child of fork(): no one waits, and the next ticket is 0. */
void gate_forget()
{
    gate_tickets.store(0, std::memory_order_relaxed);
    gate_turn.store(0, std::memory_order_relaxed);
    for (gate_slot &slot : gate_slots)
        slot.sleepers.store(0, std::memory_order_relaxed);
}

/* At start-up: the race checkers do not know these atomics. */
void gate_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&gate_tickets, sizeof gate_tickets);
    VALGRIND_HG_DISABLE_CHECKING(&gate_turn, sizeof gate_turn);
    VALGRIND_HG_DISABLE_CHECKING(gate_slots, sizeof gate_slots);
    DRD_IGNORE_VAR(gate_tickets);
    DRD_IGNORE_VAR(gate_turn);
    DRD_IGNORE_VAR(gate_slots);
}

} // namespace

#endif /* WAKEQ_GATE_H */
