/* SPDX-License-Identifier: MIT
 *
 * The queue's lock as a model for spin: every interleaving of three host
 * threads and the alarm thread.  Host 0 stands for a thread that forks
 * twice: its waiter is used again at its second take, as the fork handlers
 * use fork_waiter; the others take the lock once, the alarm thread twice.
 *
 * Each step below stands for one atomic access in wakeq/queue_lock.h:
 *
 *     try_queue, alarm_thread_came   try_queue(), alarm_thread_came()
 *     host: first try                lock_queue(): may_barge() && try_queue()
 *     host: spinning                 lock_queue(): the spinners' loop
 *     host: the gate                 lock_queue(): joining, wait_for_turn(),
 *                                    then take_turn(): its looks, and
 *                                    wait_for_alarm_thread() and the mutex
 *     host: letting go               unlock_queue()
 *     alarm_thread                   lock_queue_first(), unlock_queue_first()
 *
 * A spin that gives up is a choice the model may make at any time.  The
 * mutex is glibc's: taking it waits for it to be free, with no order among
 * those who wait.  A futex wait sleeps only if the word still holds the
 * value, and until a wake.  queue_held stands for queue_turns being odd:
 * it rises and falls in the step that takes or frees the mutex, and a
 * waiter tries the mutex only after a look that found it down (the look
 * that follows a pause is timing, which the model leaves out).  QUOTA and MAX_SPINNERS stand
 * for barge_quota and max_spinners, made small: nothing in the protocol
 * counts on their size.  The fork child is not modelled: its handler puts
 * every word back to its first value before the child's one thread runs.
 *
 * Checked (tests/model/check.sh):
 *   - mutual exclusion: one thread at most works under the lock;
 *   - the alarm thread goes first: no host works under a mutex it took
 *     after the alarm thread raised alarm_first, so a dispatch waits for
 *     the one holder it found at most;
 *   - no lost wake-up and no deadlock: every thread ends (a thread asleep
 *     on a futex that no one wakes is a stuck end state);
 *   - every take is served once: the count of works is the count of takes.
 */

#define HOSTS 3
#define ALARM HOSTS
#define NONE 255
#define TAKES 2                 /* the alarm thread's */
#define FORKER_TAKES 2
#define QUOTA 1
#define MAX_SPINNERS 1

byte mutex = NONE;              /* who holds timer_queue_mutex */
bool queue_held;
byte alarm_first;               /* 0 away, 1 in, 2 in and watched */
bool asleep_on_alarm[HOSTS];
byte gate_tail = NONE;
bool gate_strict;
byte spinners;
byte gate_next[HOSTS];
byte turn[HOSTS];               /* 0 waiting, 1 asleep, 2 yours */
bool asleep_on_turn[HOSTS];
byte barged[HOSTS];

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

/* queue_turns' count: a hint to waiters, moved on next to the mutex. */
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

inline wait_for_turn(me)
{
    do
    :: turn[me] == 2 -> break
    :: break
    od;
    atomic {
        if
        :: turn[me] == 0 -> turn[me] = 1; ok = true
        :: else -> ok = false
        fi
    }
    if
    :: ok ->
        do
        :: turn[me] == 2 -> break
        :: else ->
            atomic {
                if
                :: turn[me] == 1 -> asleep_on_turn[me] = true
                :: else -> skip
                fi
            }
            !asleep_on_turn[me]
        od
    :: else -> skip
    fi
}

proctype host(byte me; byte takes)
{
    byte k, ahead, next, was;
    bool ok, gated;
    for (k : 1 .. takes) {
        gated = false;
        ok = false;
        if
        :: barged[me] < QUOTA || gate_tail == NONE -> try_queue(me, ok)
        :: else -> skip
        fi;
        if
        :: !ok ->
            atomic { was = spinners; spinners++ }
            if
            :: was < MAX_SPINNERS ->
                do
                :: break
                :: !gate_strict && !queue_held ->
                    try_queue(me, ok);
                    if
                    :: ok -> break
                    :: else -> skip
                    fi
                od
            :: else -> skip
            fi;
            spinners--
        :: else -> skip
        fi;
        if
        :: ok -> barged[me]++
        :: else ->
            /* the waiter is fresh at every use, and no one sees it until
             * the exchange publishes it */
            d_step { barged[me] = 0; gate_next[me] = NONE; turn[me] = 0; ahead = gate_tail; gate_tail = me }
            gate_strict = true;
            if
            :: ahead != NONE ->
                gate_next[ahead] = me;
                wait_for_turn(me)
            :: else -> skip
            fi;
            ok = false;
            do
            :: wait_for_alarm_thread(me);
               ok = false;
               if
               :: !queue_held -> try_queue(me, ok)
               :: else -> skip
               fi;
               if
               :: ok -> break
               :: else -> skip
               fi
            :: break
            od;
            if
            :: !ok ->
                do
                :: wait_for_alarm_thread(me);
                   lock(me);
                   if
                   :: alarm_first != 0 -> unlock(me)
                   :: else -> break
                   fi
                od;
                held(me)
            :: else -> skip
            fi;
            gated = true
        fi;

        work(me);
        let_go(me);
        if
        :: gated ->
            next = gate_next[me];
            if
            :: next == NONE ->
                gate_strict = false;
                atomic {
                    if
                    :: gate_tail == me -> gate_tail = NONE; ok = false
                    :: else -> ok = true
                    fi
                }
                if
                :: ok ->
                    gate_strict = true;
                    gate_next[me] != NONE;
                    next = gate_next[me]
                :: else -> skip
                fi
            :: else -> skip
            fi;
            if
            :: next != NONE ->
                atomic {
                    was = turn[next];
                    turn[next] = 2;
                    if
                    :: was == 1 -> asleep_on_turn[next] = false
                    :: else -> skip
                    fi
                }
            :: else -> skip
            fi
        :: else -> skip
        fi;
        d_step { ahead = 0; next = 0; was = 0; ok = false; gated = false }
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
        for (i : 0 .. HOSTS - 1) { gate_next[i] = NONE }
        run host(0, FORKER_TAKES);
        for (i : 1 .. HOSTS - 1) { run host(i, 1) }
        run alarm_thread()
    }
    _nr_pr == 1;
    assert(works == FORKER_TAKES + HOSTS - 1 + TAKES);
    assert(gate_tail == NONE && !gate_strict && spinners == 0 && mutex == NONE && alarm_first == 0)
}
