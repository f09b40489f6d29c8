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
#include "race_checkers.h"
#include "thread_safety.h"

#include <atomic>
#include <cstdint>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* Taking the lock.  It is held for a fraction of a microsecond, so a thread
 * that finds it taken tries again for a while before it waits: sleeping
 * and being woken cost a system call each, several times the usual wait.
 * But glibc's mutex lets any running thread take a freed lock ahead of the
 * sleeper it wakes, so a sleeper may wait without end.  So a thread that
 * cannot have the lock at once or by spinning joins a queue, the gate, and
 * while anyone waits there the lock goes round it in order: spinners see
 * gate_strict and join the gate too.  Each waiter but the head spins on
 * its own word, then sleeps on it (a futex); the holder hands the gate to
 * the next as it unlocks.
 *
 *     arrivals -> [gate: A -> B -> C]    A holds timer_queue_mutex; B spins,
 *                                        C sleeps; A's unlock wakes B
 *
 * An arrival still tries the mutex once, ahead of the gate: a thread that
 * keeps the queue's lines in its cache makes many calls in the time one
 * hand-off takes.  But only barge_quota times in a row: then, if anyone
 * waits at the gate, it joins them, so over any stretch of calls every
 * thread gets its share.
 *
 * A waiter for the mutex (a spinner, or the gate's head) leaves it to the
 * thread that holds it until that thread is gone.  It looks at queue_turns
 * every few microseconds and tries the mutex only when no thread of ours
 * has taken it since its last look.  A holder that lets go is back for it
 * sooner, with the queue's lines in its cache, and each look or try takes
 * a line from that cache: a waiter that looked at every pause cost the
 * holder a miss at every taking, and one asleep in the mutex a system call
 * at every unlock.  So the head sleeps there only after head_looks looks,
 * longer than a thread's barge_quota takings take.
 *
 * Spinning pays only while the holder runs.  On few processors every
 * spinner takes time from the holder and from the waiter being woken, so
 * no more than max_spinners spin at once; the rest join the gate (the
 * figures that chose this are in docs/testing.md).
 *
 * timer_queue_mutex is still taken inside the gate, so a host that reads
 * the queue under it is kept out as before.
 *
 * The alarm thread goes first, in the dispatch and in its callbacks' calls
 * alike.  It never joins the gate: it raises alarm_first and takes the
 * mutex, and while alarm_first is up no host thread tries the mutex
 * (arrivals, spinners and the gate's head wait for it to fall, and one
 * that took the mutex as it rose lets go), so a dispatch waits for one
 * holder at most, never for the queue of them.
 *
 * tests/model/queue_lock.pml is this protocol as a model, which spin
 * checks for every interleaving of three host threads, one of them forking,
 * and the alarm thread. */
/* A spinner's looks before it joins the gate: some 35 µs. */
constexpr int spin_looks = 10;
/* Two spinners keep the lock busy without starving its holder of a CPU. */
constexpr int max_spinners = 2;
/* A gate waiter's pauses (some 35 ns each on the processors measured)
 * before it sleeps: the turn usually comes sooner. */
constexpr int turn_spins = 2000;
/* A waiter's pauses between two looks at queue_turns: some 3 µs, a few
 * dozen takings of a holder that keeps the lock. */
constexpr int look_spins = 100;
/* The gate head's looks before it sleeps in the mutex: some 200 µs,
 * longer than a holder's barge_quota takings. */
constexpr int head_looks = 60;
/* Takings in a row outside the gate: enough to keep most of the cache's
 * gain, few enough that under 64 threads a waiter's turn comes within a
 * few milliseconds. */
constexpr int barge_quota = 512;

struct gate_waiter {
    std::atomic<gate_waiter *> next{nullptr};
    std::atomic<uint32_t> turn{0};  /* waiting, asleep, or yours */
};
constexpr uint32_t turn_waiting = 0, turn_asleep = 1, turn_yours = 2;

/* The last to join the gate, and whether arrivals must join it rather than
 * try the lock: written with atomics, under no lock. */
std::atomic<gate_waiter *> gate_tail{nullptr};
std::atomic<bool> gate_strict{false};
std::atomic<int> spinners{0};
/* The takings and lettings go of the mutex by threads of ours: odd while
 * one holds it (a host's reader does not count, and a spinner then simply
 * fails its try).  Only the holder writes it. */
std::atomic<uint32_t> queue_turns{0};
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

/* What a spinning thread does between two looks at a word. */
inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

long futex(std::atomic<uint32_t> *word, int op, uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

void count_turn()
{
    queue_turns.store(queue_turns.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool alarm_thread_in()
{
    return alarm_first.load(std::memory_order_acquire) != alarm_away;
}

/* A host thread about to take the mutex lets the alarm thread go first:
 * a dispatch holds the lock for a fraction of a microsecond, so it spins
 * before it sleeps. */
void wait_for_alarm_thread()
{
    for (int i = 0; i < turn_spins && alarm_thread_in(); ++i)
        cpu_relax();
    for (;;) {
        uint32_t seen = alarm_first.load(std::memory_order_acquire);
        if (seen == alarm_away)
            return;
        if (seen == alarm_in && !alarm_first.compare_exchange_weak(seen, alarm_in_watched))
            continue;
        futex(&alarm_first, FUTEX_WAIT, alarm_in_watched);
    }
}

void lock_queue_first()
{
    alarm_first.store(alarm_in, std::memory_order_seq_cst);
    pthread_mutex_lock(&timer_queue_mutex);
    count_turn();
}

void unlock_queue_first()
{
    count_turn();
    pthread_mutex_unlock(&timer_queue_mutex);
    if (alarm_first.exchange(alarm_away, std::memory_order_release) == alarm_in_watched)
        futex(&alarm_first, FUTEX_WAKE, INT32_MAX);
}

void wait_for_turn(gate_waiter &me)
{
    for (int i = 0; i < turn_spins; ++i) {
        if (me.turn.load(std::memory_order_acquire) == turn_yours)
            return;
        cpu_relax();
    }
    uint32_t waiting = turn_waiting;
    if (!me.turn.compare_exchange_strong(waiting, turn_asleep, std::memory_order_acq_rel))
        return;  /* it became mine meanwhile */
    while (me.turn.load(std::memory_order_acquire) != turn_yours)
        futex(&me.turn, FUTEX_WAIT, turn_asleep);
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
    if (alarm_first.load(std::memory_order_seq_cst) == alarm_away)
        return false;
    pthread_mutex_unlock(&timer_queue_mutex);
    return true;
}

bool try_queue()
{
    if (alarm_thread_in() || pthread_mutex_trylock(&timer_queue_mutex) != 0 || alarm_thread_came())
        return false;
    count_turn();
    return true;
}

bool may_barge()
{
    return barged < barge_quota || !gate_tail.load(std::memory_order_relaxed);
}

/* Whether no thread of ours held the lock at a look, nor took it before
 * the next, look_spins pauses later. */
bool stayed_free()
{
    uint32_t seen = queue_turns.load(std::memory_order_relaxed);
    for (int i = 0; i < look_spins; ++i)
        cpu_relax();
    return seen % 2 == 0 && queue_turns.load(std::memory_order_relaxed) == seen;
}

/* The gate's head takes the mutex: by looks while threads with quota left
 * go first, asleep in the mutex only after head_looks of them. */
void take_turn()
{
    for (int looks = 0; looks < head_looks; ++looks) {
        wait_for_alarm_thread();
        if (stayed_free() && try_queue())
            return;
    }
    do {
        wait_for_alarm_thread();
        pthread_mutex_lock(&timer_queue_mutex);
    } while (alarm_thread_came());
    count_turn();
}

/* Takes timer_queue_mutex, first on the alarm thread; says whether it came
 * through the gate, which its unlock must then pass on. */
bool lock_queue(gate_waiter &me)
{
    if (alarm_thread_here) {
        lock_queue_first();
        return false;
    }
    if (may_barge() && try_queue()) {
        ++barged;
        return false;
    }
    if (spinners.fetch_add(1, std::memory_order_relaxed) < max_spinners) {
        for (int looks = 0; looks < spin_looks && !gate_strict.load(std::memory_order_relaxed); ++looks) {
            if (stayed_free() && try_queue()) {
                spinners.fetch_sub(1, std::memory_order_relaxed);
                ++barged;
                return false;
            }
        }
    }
    spinners.fetch_sub(1, std::memory_order_relaxed);
    barged = 0;
    VALGRIND_HG_DISABLE_CHECKING(&me, sizeof me);
    DRD_IGNORE_VAR(me);
    /* Fresh at every use: the fork handlers' waiter is used again and again. */
    me.next.store(nullptr, std::memory_order_relaxed);
    me.turn.store(turn_waiting, std::memory_order_relaxed);
    gate_waiter *ahead = gate_tail.exchange(&me, std::memory_order_acq_rel);
    gate_strict.store(true, std::memory_order_relaxed);
    if (ahead) {
        ahead->next.store(&me, std::memory_order_release);
        wait_for_turn(me);
    }
    take_turn();
    return true;
}

void unlock_queue(gate_waiter &me, bool gated)
{
    if (alarm_thread_here) {
        unlock_queue_first();
        return;
    }
    count_turn();
    pthread_mutex_unlock(&timer_queue_mutex);
    if (!gated)
        return;
    VALGRIND_HG_ENABLE_CHECKING(&me, sizeof me);
    DRD_STOP_IGNORING_VAR(me);
    gate_waiter *next = me.next.load(std::memory_order_acquire);
    if (!next) {
        gate_strict.store(false, std::memory_order_relaxed);
        gate_waiter *last = &me;
        if (gate_tail.compare_exchange_strong(last, nullptr, std::memory_order_acq_rel))
            return;
        gate_strict.store(true, std::memory_order_relaxed);  /* someone joined meanwhile */
        while (!(next = me.next.load(std::memory_order_acquire)))
            cpu_relax();
    }
    if (next->turn.exchange(turn_yours, std::memory_order_acq_rel) == turn_asleep)
        futex(&next->turn, FUTEX_WAKE, 1);
}

/* At start-up: the race checkers do not know these atomics. */
void gate_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&gate_tail, sizeof gate_tail);
    VALGRIND_HG_DISABLE_CHECKING(&gate_strict, sizeof gate_strict);
    VALGRIND_HG_DISABLE_CHECKING(&spinners, sizeof spinners);
    VALGRIND_HG_DISABLE_CHECKING(&alarm_first, sizeof alarm_first);
    VALGRIND_HG_DISABLE_CHECKING(&queue_turns, sizeof queue_turns);
    DRD_IGNORE_VAR(queue_turns);
    DRD_IGNORE_VAR(spinners);
    DRD_IGNORE_VAR(alarm_first);
    DRD_IGNORE_VAR(gate_tail);
    DRD_IGNORE_VAR(gate_strict);
}

/* Holds timer_queue_mutex from construction until unlock() or the end of
 * its scope, with the table of numbers' protocol around it: fresh is
 * allocated before the lock, and unlock() frees what the table released
 * and what it did not take, before it returns (so the dispatch frees
 * before the callback, not after it).
 *
 * What the lock is taken for decides whether the table is offered an
 * array: a change is; a look, a move within the queue and the dispatch are
 * not.  Draining a second of a million timers would otherwise shrink the
 * table a halving at a time, moving every record left once per halving,
 * while a table that empties goes back to the static one at once anyway. */
enum class lock_for { change, look, move, dispatch };

class SCOPED_CAPABILITY queue_guard {
public:
    explicit queue_guard(lock_for use = lock_for::change) ACQUIRE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
        : fresh_(use == lock_for::change)
    {
        gated_ = lock_queue(waiter_);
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
        unlock_queue(waiter_, gated_);
        held_ = false;
        released_.free();
        fresh_.discard();
    }

private:
    fresh_array fresh_;
    released_arrays released_;
    gate_waiter waiter_;
    bool gated_ = false;
    bool held_ = true;
};

/* fork() handlers: the forking thread holds the lock across fork(), so the
 * child gets the lock free and the gate empty (the threads that waited
 * there are not in the child); wakeq.cpp's child handler resets the rest
 * before it calls unlock_queue_in_child(). */
thread_local gate_waiter fork_waiter;
thread_local bool fork_gated;

void lock_queue_for_fork() ACQUIRE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
{
    fork_gated = lock_queue(fork_waiter);
}

void unlock_queue_in_parent() RELEASE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
{
    unlock_queue(fork_waiter, fork_gated);
}

void unlock_queue_in_child() RELEASE(queue_lock) NO_THREAD_SAFETY_ANALYSIS
{
    gate_tail.store(nullptr, std::memory_order_relaxed);
    gate_strict.store(false, std::memory_order_relaxed);
    spinners.store(0, std::memory_order_relaxed);
    count_turn();
    alarm_first.store(alarm_away, std::memory_order_relaxed);
    pthread_mutex_unlock(&timer_queue_mutex);
}

} // namespace

#endif /* WAKEQ_QUEUE_LOCK_H */
