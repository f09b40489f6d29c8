/* SPDX-License-Identifier: MIT
 *
 * The queue's lock as a model for spin: every interleaving of three host
 * threads and the alarm thread.  Host 0 stands for a thread that forks,
 * taking the lock for fork() in the handlers; the others take the lock
 * once, and so does the alarm thread (TAKES and FORKER_TAKES take more,
 * in more states than check.sh's memory holds).
 *
 * Each step below stands for one atomic access in wakeq/queue_lock.h and
 * wakeq/gate.h:
 *
 *     try_queue                     try_queue(): the look at lock_modes,
 *                                   the mutex's trylock, the second look
 *     host: barging                 lock_queue(), wait_for_mutex()
 *     take_watch, end_watch         take_watch(), end_watch(): the watch,
 *                                   or a sleep until it passes
 *     host: the gate                lock_queue_waiting(): raising fair, a
 *                                   ticket, wait_for_turn() with its skip,
 *                                   pass_turn(), sleep_for_turn(), then
 *                                   take_turn(): wait_for_alarm_thread(),
 *                                   the timed mutex, lowering fair
 *     host: letting go              unlock_queue(), pass_turn()
 *     alarm_thread                  lock_queue() and unlock_queue() there
 *
 * The mutex is glibc's: taking it waits for it to be free, with no order
 * among those who wait; a timed taking may also give up at any moment.  A
 * futex wait sleeps only if the word still holds the value, and until a
 * wake.  The watcher's looks at the holder's line only decide when it
 * tries, so its watch may end at any moment; how long a waiter has
 * waited, and whether a turn's holder was passed over, the model leaves
 * out: the deadline may come after any lost try, and a holder may or may
 * not lower fair.  SLOTS stands for
 * gate_slot_count, made small: with two slots tickets share them, as they
 * do in the code past 64 waiters.  The fork child is not modelled: its
 * handler puts every word back to its first value before the child's one
 * thread runs.
 *
 * The gate and the watch.  A waiter's sleep on its slot, and a sleeper's
 * until the watch passes, are timed in the code and untimed here, so a
 * lost wake-up shows as a thread stuck at the end.  The count of watches
 * wraps at 4 here: a wrap can only make a sleeper sleep that would not.  The
 * code skips a turn only after it stayed 200 ms: here a waiter may skip
 * the turn ahead of it at any moment, up to SKIPS times in a run (a skip
 * too soon costs order, never exclusion).  Tickets do not wrap here; the
 * code compares them by their difference.  check.sh runs the model as it
 * is, with no skip, and again with one skip.
 *
 * Checked (tests/model/check.sh):
 *   - mutual exclusion: one thread at most works under the lock;
 *   - the alarm thread goes first: no host works under a mutex it took
 *     after the alarm thread raised its flag, so a dispatch waits for the
 *     holder it found at most;
 *   - fairness bars arrivals: no host takes the mutex outside the gate
 *     while fair is up but one whose look came before it rose, so a waiter
 *     past its deadline waits for the gate's order and those few;
 *   - no lost wake-up and no deadlock: every thread ends (a thread asleep
 *     on a futex that no one wakes is a stuck end state), and every watch
 *     has passed on at the end;
 *   - every take is served once: the count of works is the count of takes,
 *     and every ticket's turn has passed at the end.
 */

#define HOSTS 3
#define ALARM HOSTS
#define NONE 255
#ifndef TAKES
#define TAKES 1                 /* the alarm thread's */
#endif
#ifndef FORKER_TAKES
#define FORKER_TAKES 1
#endif
#define SLOTS 2
#ifndef SKIPS
#define SKIPS 0                 /* skips of a turn in one run */
#endif

byte mutex = NONE;              /* who holds timer_queue_mutex */
bool alarm_up;                  /* lock_modes: alarm */
bool watched;                   /* lock_modes: alarm_watched */
bool fair;                      /* lock_modes: fair */
bool asleep_on_modes[HOSTS];
byte gate_tickets;
byte gate_serving;
byte wakes[SLOTS];
byte sleepers[SLOTS];
byte ticket_of[HOSTS];          /* a host's ticket, while it holds one */
bool asleep_on_slot[HOSTS];
byte skips;
byte watch;                     /* lock_watch: held, sleepers, the count */
bool asleep_on_watch[HOSTS];

byte working;                   /* threads in the critical section */
bool alarm_waits;
bool took_after_raise[HOSTS + 1];
bool looked_down[HOSTS];        /* ghost: fair was down at a host's last look */
byte works;

inline take(me)
{
    mutex = me; took_after_raise[me] = alarm_waits
}

inline unlock(me)
{
    d_step { assert(mutex == me); mutex = NONE; took_after_raise[me] = false }
}

inline raise_fair()
{
    fair = true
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

/* An arrival's try: barred by either mode, then the mutex, then the second
 * look, at the alarm flag alone. */
inline try_queue(me, ok)
{
    atomic {
        if
        :: !alarm_up && !fair -> ok = true
        :: else -> ok = false
        fi;
        looked_down[me] = !fair
    }
    if
    :: ok ->
        atomic {
            if
            :: mutex == NONE ->
                assert(!fair || looked_down[me]);
                take(me)
            :: else -> ok = false
            fi
        }
        if
        :: ok && alarm_up -> unlock(me); ok = false
        :: else -> skip
        fi
    :: else -> skip
    fi
}

inline futex_wait_modes(me)
{
    atomic {
        if
        :: alarm_up && watched -> asleep_on_modes[me] = true
        :: else -> skip
        fi
    }
    !asleep_on_modes[me]
}

inline wait_for_alarm_thread(me)
{
    do
    :: !alarm_up -> break
    :: alarm_up && !watched ->
        atomic {
            if
            :: alarm_up && !watched -> watched = true; ok = true
            :: else -> ok = false
            fi
        }
        if
        :: ok -> futex_wait_modes(me)
        :: else -> skip
        fi
    :: alarm_up && watched -> futex_wait_modes(me)
    od;
    ok = false
}

/* The code's increment of wakes and its wake are two steps, but a sleeper
 * that comes between them finds wakes moved and does not sleep, as it
 * would after both: so the model takes them as one. */
inline wake_slot(slot)
{
    atomic {
        wakes[slot]++;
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
    fi;
    ok = false
}

/* The count of sleepers goes up before the look at gate_serving, and the
 * futex compares wakes as it sleeps.  A pass between the count and the
 * read of wakes, or between the look and the futex, leaves the sleeper
 * awake as it would before or after them both: so the model takes each
 * pair as one step, and keeps the count apart from the look. */
inline sleep_for_turn(me)
{
    atomic { sleepers[ticket_of[me] % SLOTS]++; woken = wakes[ticket_of[me] % SLOTS] }
    if
    :: atomic { gate_serving < ticket_of[me] && wakes[ticket_of[me] % SLOTS] == woken -> asleep_on_slot[me] = true }
       !asleep_on_slot[me]
    :: else -> skip
    fi;
    d_step { sleepers[ticket_of[me] % SLOTS]--; woken = 0 }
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

/* A turn's holder: the alarm thread first, its turn still its own, then
 * the timed mutex, which may time out at any moment and then raise fair.
 * got: 1 the mutex, 2 its turn skipped. */
inline take_turn(me, got)
{
    got = 0;
    do
    :: wait_for_alarm_thread(me);
       if
       :: gate_serving != ticket_of[me] -> got = 2; break
       :: else -> skip
       fi;
       if
       :: atomic { mutex == NONE -> take(me) }
          if
          :: alarm_up -> unlock(me)
          :: else -> got = 1; break
          fi
       :: raise_fair()
       fi
    od;
    if
    :: got == 1 ->
        if
        :: d_step { fair = false }       /* it came in time */
        :: d_step { gate_tickets == ticket_of[me] + 1 -> fair = false }
        :: skip
        fi
    :: else -> skip
    fi
}

#define WATCH_HELD 1
#define WATCH_SLEEPERS 2

/* Passes the watch on.  Either to a sleeper: the count moves with the
 * watch still held, and one sleeper wakes to it; or, with none asleep
 * then, and in the code's other choice, to whoever comes: the code's
 * exchange and its wake of every sleeper are two steps, but a sleeper
 * that comes between them finds the word moved and does not sleep, as it
 * would after both: so the model takes them as one. */
inline end_watch()
{
    atomic {
        if
        :: (watch & WATCH_SLEEPERS) != 0 -> watch = (watch & 3) + ((watch / 4 + 1) % 4) * 4; was = 1
        :: true -> was = 0
        fi
    }
    if
    :: was == 1 ->
        atomic {
            was = 0;
            for (i : 0 .. HOSTS - 1) {
                if
                :: was == 0 && asleep_on_watch[i] -> asleep_on_watch[i] = false; was = 1
                :: else -> skip
                fi
            }
            i = 0
        }
    :: else -> skip
    fi;
    if
    :: was == 0 ->
        atomic {
            was = watch;
            watch = ((watch | 3) + 1) % 16;
            if
            :: (was & WATCH_SLEEPERS) != 0 ->
                for (i : 0 .. HOSTS - 1) { asleep_on_watch[i] = false }
                i = 0
            :: else -> skip
            fi
        }
    :: else -> skip
    fi;
    was = 0
}

/* The watch (ok), or a sleep until it passes: to this waiter (ok), or to
 * whoever comes.  The futex compares the word as it sleeps. */
inline take_watch(me, ok)
{
    seen = watch;
    if
    :: (seen & WATCH_HELD) == 0 ->
        atomic {
            if
            :: watch == seen -> watch = seen | WATCH_HELD; ok = true
            :: else -> ok = false
            fi
        }
    :: else ->
        if
        :: (seen & WATCH_SLEEPERS) != 0 -> ok = true
        :: else ->
            atomic {
                if
                :: watch == seen -> watch = seen | WATCH_SLEEPERS; ok = true
                :: else -> ok = false
                fi
            }
        fi;
        if
        :: ok ->
            atomic {
                if
                :: watch == (seen | WATCH_SLEEPERS) -> asleep_on_watch[me] = true
                :: else -> skip
                fi
            }
            !asleep_on_watch[me];
            ok = (watch & WATCH_HELD) != 0    /* passed to it, or taken by another */
        :: else -> skip
        fi
    fi;
    seen = 0
}

proctype host(byte me; byte takes)
{
    byte k, seen, woken, i, got, was;
    bool ok, gated, watching;
    for (k : 1 .. takes) {
        gated = false;
        try_queue(me, ok);
        /* Between tries the watch, or a sleep until it passes; until
         * the deadline or fair. */
        do
        :: ok -> break
        :: !ok ->
            wait_for_alarm_thread(me);
            if
            :: fair -> break
            :: else -> try_queue(me, ok)
            fi;
            if
            :: !ok ->
                take_watch(me, watching);
                if
                :: watching -> end_watch(); watching = false
                :: else -> skip
                fi
            :: else -> skip
            fi
        :: !ok -> raise_fair(); break
        od;
        if
        :: !ok ->
            do
            :: d_step { ticket_of[me] = gate_tickets; gate_tickets++ }
               wait_for_turn(me);
               if
               :: ok ->
                   take_turn(me, got);
                   if
                   :: got == 1 -> break
                   :: else -> skip
                   fi
               :: else -> skip
               fi
            od;
            gated = true
        :: else -> skip
        fi;

        work(me);
        unlock(me);
        if
        :: gated -> pass_turn(ticket_of[me])
        :: else -> skip
        fi;
        d_step { ticket_of[me] = 0; seen = 0; woken = 0; i = 0; got = 0; ok = false; gated = false; looked_down[me] = false }
    }
}

proctype alarm_thread()
{
    byte k, i;
    bool was;
    for (k : 1 .. TAKES) {
        atomic { alarm_up = true; alarm_waits = true }
        atomic { mutex == NONE -> mutex = ALARM; alarm_waits = false }
        work(ALARM);
        unlock(ALARM);
        atomic { was = watched; alarm_up = false; watched = false }
        if
        :: was ->
            atomic { for (i : 0 .. HOSTS - 1) { asleep_on_modes[i] = false } }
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
    assert(mutex == NONE && !alarm_up);
    assert((watch & 3) == 0)
}
