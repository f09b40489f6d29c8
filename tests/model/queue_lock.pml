/* SPDX-License-Identifier: MIT
 *
 * The queue's lock as a model for spin: every interleaving of three host
 * threads and the alarm thread.  Host 0 stands for a thread that forks
 * twice, taking the lock for each fork() in the handlers; the others take
 * the lock once, the alarm thread twice.
 *
 * Each step below stands for one atomic access in wakeq/queue_lock.h:
 *
 *     try_queue, alarm_thread_came   try_queue(), alarm_thread_came()
 *     host: first try                lock_queue(): may_barge() && try_queue()
 *     host: the gate                 lock_queue(): taking a ticket,
 *                                    wait_for_turn() with its skip,
 *                                    pass_turn(), and sleep_for_turn(),
 *                                    then take_turn(): its looks, and
 *                                    wait_for_alarm_thread() and the mutex
 *     host: letting go               unlock_queue(), pass_turn()
 *     alarm_thread                   lock_queue_first(), unlock_queue_first()
 *
 * The mutex is glibc's: taking it waits for it to be free, with no order among
 * those who wait.  A futex wait sleeps only if the word still holds the
 * value, and until a wake.  queue_held stands for queue_takings being odd:
 * it rises and falls in the step that takes or frees the mutex, and a
 * waiter tries the mutex only after a look that found it down (the look
 * that follows a pause is timing, which the model leaves out).  QUOTA and
 * SLOTS stand for barge_quota and gate_slot_count, made small: nothing in the protocol counts on their
 * size, and with two slots tickets share them, as they do in the code
 * past 64 waiters.  The fork child is not modelled: its handler puts every
 * word back to its first value before the child's one thread runs.
 *
 * The gate.  A waiter's sleep is timed in the code and untimed here, so a
 * lost wake-up shows as a thread stuck at the end; a sleep that ends early
 * is one more look, which the model has anyway.  The code skips a turn
 * only after it stayed 200 ms, which is timing: here a waiter may skip the
 * turn ahead of it at any moment, up to SKIPS times in a run (a skip too
 * soon costs order, never exclusion).  gate_in_use() reads two words, and
 * its answer only tells an arrival whether to try the mutex,
 * so the model reads them at once.  Tickets do not wrap here; the code
 * compares them by their difference.  check.sh runs the model as it is,
 * with no skip, and again with one skip and the alarm thread taking the
 * lock once (TAKES), which keeps the states within memory.
 *
 * Checked (tests/model/check.sh):
 *   - mutual exclusion: one thread at most works under the lock;
 *   - the alarm thread goes first: no host works under a mutex it took
 *     after the alarm thread raised alarm_first, so a dispatch waits for
 *     the one holder it found at most;
 *   - no lost wake-up and no deadlock: every thread ends (a thread asleep
 *     on a futex that no one wakes is a stuck end state);
 *   - every take is served once: the count of works is the count of takes,
 *     and every ticket's turn has passed at the end.
 */

#define HOSTS 3
#define ALARM HOSTS
#define NONE 255
#ifndef TAKES
#define TAKES 2                 /* the alarm thread's */
#endif
#define FORKER_TAKES 2
#define QUOTA 1
#define SLOTS 2
#ifndef SKIPS
#define SKIPS 0                 /* skips of a turn in one run */
#endif

byte mutex = NONE;              /* who holds timer_queue_mutex */
bool queue_held;
byte alarm_first;               /* 0 away, 1 in, 2 in and watched */
bool asleep_on_alarm[HOSTS];
byte gate_tickets;
byte gate_serving;
byte rings[SLOTS];
byte sleepers[SLOTS];
byte ticket_of[HOSTS];          /* a host's ticket, while it holds one */
bool asleep_on_slot[HOSTS];
byte barged[HOSTS];
byte skips;

byte working;                   /* threads in the critical section */
bool alarm_waits;
bool took_after_raise[HOSTS + 1];
byte works;

inline trylock(me, ok)
{
    atomic {
        if
        :: mutex == NONE -> mutex = me; ok = true; took_after_raise[me] = alarm_waits
        :: else -> ok = false
        fi
    }
}

inline lock(me)
{
    atomic { mutex == NONE -> mutex = me; took_after_raise[me] = alarm_waits }
}

inline unlock(me)
{
    d_step { assert(mutex == me); mutex = NONE; took_after_raise[me] = false }
}

/* queue_takings' count: a hint to waiters, moved on next to the mutex. */
inline held(me)
{
    queue_held = true
}

inline let_go(me)
{
    d_step { queue_held = false; assert(mutex == me); mutex = NONE; took_after_raise[me] = false }
}

inline work(me)
{
    atomic {
        assert(me == ALARM || !took_after_raise[me]);
        working++
    }
    assert(working == 1);
    atomic { works++; working-- }
}

inline try_queue(me, ok)
{
    if
    :: alarm_first != 0 -> ok = false
    :: else ->
        trylock(me, ok);
        if
        :: ok && alarm_first != 0 -> unlock(me); ok = false
        :: else -> skip
        fi
    fi;
    if
    :: ok -> held(me)
    :: else -> skip
    fi
}

inline futex_wait_alarm(me)
{
    atomic {
        if
        :: alarm_first == 2 -> asleep_on_alarm[me] = true
        :: else -> skip
        fi
    }
    !asleep_on_alarm[me]
}

inline wait_for_alarm_thread(me)
{
    do
    :: alarm_first == 0 -> break
    :: alarm_first == 1 ->
        atomic {
            if
            :: alarm_first == 1 -> alarm_first = 2; ok = true
            :: else -> ok = false
            fi
        }
        if
        :: ok -> futex_wait_alarm(me)
        :: else -> skip
        fi
    :: alarm_first == 2 -> futex_wait_alarm(me)
    od
}

#define gate_in_use (gate_tickets != gate_serving)

/* The code's increment of rings and its wake are two steps, but a sleeper
 * that comes between them finds rings moved and does not sleep, as it
 * would after both: so the model takes them as one. */
inline wake_slot(slot)
{
    atomic {
        rings[slot]++;
        for (i : 0 .. HOSTS - 1) {
            if
            :: asleep_on_slot[i] && ticket_of[i] % SLOTS == slot -> asleep_on_slot[i] = false
            :: else -> skip
            fi
        }
        i = 0
    }
}

inline pass_turn(from)
{
    atomic {
        if
        :: gate_serving == from -> gate_serving++; ok = true
        :: else -> ok = false
        fi
    }
    if
    :: ok && sleepers[(from + 1) % SLOTS] != 0 -> wake_slot((from + 1) % SLOTS)
    :: else -> skip
    fi
}

/* The count of sleepers goes up before the look at gate_serving, and the
 * futex compares rings as it sleeps.  A pass between the count and the
 * read of rings, or between the look and the futex, leaves the sleeper
 * awake as it would before or after them both: so the model takes each
 * pair as one step, and keeps the count apart from the look. */
inline sleep_for_turn(me)
{
    atomic { sleepers[ticket_of[me] % SLOTS]++; rang = rings[ticket_of[me] % SLOTS] }
    if
    :: atomic { gate_serving < ticket_of[me] && rings[ticket_of[me] % SLOTS] == rang -> asleep_on_slot[me] = true }
       !asleep_on_slot[me]
    :: else -> skip
    fi;
    d_step { sleepers[ticket_of[me] % SLOTS]--; rang = 0 }
}

/* A skip from a turn seen earlier that has moved on since fails, as if
 * the waiter had not skipped: so the model skips only the turn it sees,
 * and its move of gate_serving cannot fail. */
inline wait_for_turn(me)
{
    do
    :: gate_serving == ticket_of[me] -> ok = true; break
    :: gate_serving > ticket_of[me] -> ok = false; break
    :: atomic { gate_serving < ticket_of[me] && skips < SKIPS -> seen = gate_serving; gate_serving++; skips++ }
       if
       :: sleepers[(seen + 1) % SLOTS] != 0 -> wake_slot((seen + 1) % SLOTS)
       :: else -> skip
       fi;
       seen = 0
    :: gate_serving < ticket_of[me] -> sleep_for_turn(me)
    od
}

proctype host(byte me; byte takes)
{
    byte k, seen, rang, was, i;
    bool ok, gated;
    for (k : 1 .. takes) {
        gated = false;
        ok = false;
        if
        :: barged[me] < QUOTA || !gate_in_use -> try_queue(me, ok)
        :: else -> skip
        fi;
        if
        :: ok -> barged[me]++
        :: else ->
            barged[me] = 0;
            /* was: how take_turn() ended, 0 for the mutex, 1 by a look,
             * 2 given up, its turn skipped */
            do
            :: d_step { ticket_of[me] = gate_tickets; gate_tickets++ }
               wait_for_turn(me);
               if
               :: ok ->
                   do
                   :: gate_serving != ticket_of[me] -> was = 2; break
                   :: gate_serving == ticket_of[me] ->
                       wait_for_alarm_thread(me);
                       ok = false;
                       if
                       :: !queue_held -> try_queue(me, ok)
                       :: else -> skip
                       fi;
                       if
                       :: ok -> was = 1; break
                       :: else -> skip
                       fi
                   :: was = 0; break
                   od;
                   if
                   :: was == 0 ->
                       do
                       :: wait_for_alarm_thread(me);
                          lock(me);
                          if
                          :: alarm_first != 0 -> unlock(me)
                          :: else -> break
                          fi
                       od;
                       held(me);
                       break
                   :: was == 1 -> break
                   :: was == 2 -> skip
                   fi
               :: else -> skip
               fi
            od;
            was = 0;
            ok = false;
            gated = true
        fi;

        work(me);
        let_go(me);
        if
        :: gated -> pass_turn(ticket_of[me])
        :: else -> skip
        fi;
        d_step { ticket_of[me] = 0; seen = 0; rang = 0; was = 0; i = 0; ok = false; gated = false }
    }
}

proctype alarm_thread()
{
    byte k, was, i;
    for (k : 1 .. TAKES) {
        atomic { alarm_first = 1; alarm_waits = true }
        atomic { mutex == NONE -> mutex = ALARM; alarm_waits = false }
        held(ALARM);
        work(ALARM);
        let_go(ALARM);
        atomic { was = alarm_first; alarm_first = 0 }
        if
        :: was == 2 ->
            atomic { for (i : 0 .. HOSTS - 1) { asleep_on_alarm[i] = false } }
        :: else -> skip
        fi
    }
}

init
{
    byte i;
    atomic {
        run host(0, FORKER_TAKES);
        for (i : 1 .. HOSTS - 1) { run host(i, 1) }
        run alarm_thread()
    }
    _nr_pr == 1;
    assert(works == FORKER_TAKES + HOSTS - 1 + TAKES);
    assert(gate_serving == gate_tickets && sleepers[0] == 0 && sleepers[1] == 0);
    assert(mutex == NONE && alarm_first == 0)
}
