// SPDX-License-Identifier: MIT
/*
 * libwakeq: one-shot timers of whole seconds on the one process alarm.
 *
 * This module owns the process alarm (setitimer(ITIMER_REAL), which
 * alarm(2) shares), the disposition of SIGALRM, the queue of pending timers
 * and the alarm thread.
 *
 * Signals.  Every host thread must keep SIGALRM blocked; the library blocks
 * it in no thread but its own.  The alarm thread is created with every
 * signal blocked and alone waits for SIGALRM, synchronously, in sigwait().
 * The installed handler therefore runs only when SIGALRM reaches a host
 * thread that left it unblocked, which is a broken contract: it reports the
 * thread and ends the process.
 *
 * The queue.  timer_queue points to a permanent head record; the pending
 * timers follow it as a singly linked list in non-decreasing expire_time,
 * and a new timer goes behind every timer that expires no later, so timers
 * due in the same second run in the order they were set.  A host may walk
 * the list; behind the fields it sees, each record carries its true due
 * second (64-bit, so that the queue goes on past 2038, where the host's
 * 32-bit copy saturates) and its indexes: a back link, a link in a hash of
 * all pending timers by number, and a node in a tree of due seconds, used
 * by the last timer of each second.  Setting costs O(log s) for s distinct
 * due seconds, and so does deleting the last timer of a second (its node
 * goes, or passes to the one before it); deleting any other is O(1).
 * Timers that share a second, as whole-second timers mostly do, cost one
 * tree node between them.
 *
 *     timer_queue -> head -> [5 #2] -> [5 #4] -> [5 #7] -> [9 #3] -> [12 #6]
 *                                                  |         |         |
 *     tree of seconds:                             5 ------- 9 ------ 12
 *
 *     [second #number]; a run of one second ends at its tree node.  A new
 *     timer for second 5 goes right behind #7 and takes its place in the
 *     tree; one for second 7 goes behind the node of the latest earlier
 *     second, #7, and becomes a node of its own.
 *
 * The clock and the ring (ring.h).  time(NULL) decides: a timer is due in
 * second time(NULL) + delay and runs once time(NULL) shows that second;
 * CLOCK_REALTIME only aims the alarm at the first instant of it.  The
 * library remembers which second its pending ring serves, so a setting
 * makes a system call only when its timer is due sooner; the kernel's
 * alarm is read at most once a millisecond, to notice what a host did to
 * it.  A timer set already due gets no arming: the alarm thread is sent
 * SIGALRM at once.  The dispatch runs every timer due by a fresh reading of
 * time(NULL), settings meanwhile leave the ring to it, and it arms the
 * alarm for the first timer left as its last step.
 *
 *     second      E-1               E                 E+1
 *     settings     s    s    s    s | s    s    s    s |
 *     ring                          ^ armed once; no setting touches it
 *     time(NULL)                    |~~^ turns a tick later: ring again 1 ms on
 *     dispatch                         [every timer due at E]
 *
 * The lock.  timer_queue_mutex is the only lock.  It guards timer_number,
 * the list, the records in it, the tree of seconds, the hash of numbers and
 * the ring.  Under it run only their updates and, when the ring must move
 * or be checked, the clock reads and the system calls on the alarm (a
 * getitimer, a setitimer or two, or the signal to the alarm thread); never
 * malloc(), free() or a callback, and no function here takes it twice.  The
 * library's operations spin on it briefly before they sleep (lock_queue).
 * fork() takes it too, so a child finds the queue whole and the lock free.
 *
 * Callbacks.  They run one at a time on the alarm thread, without the lock,
 * so they may set and delete timers.  They must not call thread_sleep(): the
 * alarm thread would wait for a wake-up that only it can deliver.  A slow
 * callback holds up every later timer.
 *
 * Start-up runs from the load-time initializer; there is no shutdown, and
 * the library is linked so that it is never unloaded.
 */

#pragma GCC visibility push(default)
#include "wakeq.h"
#pragma GCC visibility pop

#include "pxwrap.h"
#include "rbtree.h"
#include "record_size.h"
#include "ring.h"
#include "signal_text.h"

#include <algorithm>
#include <atomic>
#include <type_traits>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

/* Module state.  Start-up writes the first three once, before any other
 * thread can reach the queue.  From then on timer_queue_mutex guards
 * timer_number, the list and both indexes (seconds and numbers below). */
timer_queue_t *timer_queue;
sem_t timer_sema;
pthread_t _SIGWAIT_TID;
int32_t timer_number;
pthread_mutex_t timer_queue_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* ---- Timer records and their indexes ------------------------------------ */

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

/* Takes timer_queue_mutex.  It is held for a fraction of a microsecond, so
 * a thread that finds it taken tries again, for some tens of microseconds
 * at most, before it sleeps on it: sleeping and being woken cost a system
 * call each, several times the usual wait, and under a stream of settings
 * the lock would pass from sleeper to sleeper. */
void lock_queue()
{
    for (int tries = 0; tries < 1000; ++tries)
        if (pthread_mutex_trylock(&timer_queue_mutex) == 0)
            return;
    pthread_mutex_lock(&timer_queue_mutex);
}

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

/* Every pending timer by number, in a chained hash.  Between load 1/2 and 2
 * the table stays as it is; past either, a resize starts with an array the
 * next setting or deletion allocated before it took the lock, and every
 * change of the table moves a few buckets of the old array into the new,
 * so that no operation stops for a rehash.  The smallest array is static:
 * an empty queue holds no allocation. */
constexpr unsigned min_bits = 4;
constexpr unsigned max_bits = 30;
constexpr size_t moves_per_change = 4;

timer_record *small_table[size_t{1} << min_bits];

struct number_table {
    timer_record **buckets = small_table;
    unsigned bits = min_bits;
    timer_record **old = nullptr;      /* being emptied into buckets */
    unsigned old_bits = 0;
    size_t moved = 0;                  /* buckets of old emptied so far */
    size_t count = 0;
    std::atomic<unsigned> wanted{0};   /* bits of the array a resize needs; read without the lock */
    timer_record **released[2] = {};   /* heap arrays let go of, to free after the unlock */
} numbers;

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

/* Mutex held.  The head of the chain that holds or will hold `number`. */
timer_record **chain_of(int32_t number)
{
    if (numbers.old) {
        size_t i = bucket_of(number, numbers.old_bits);
        if (i >= numbers.moved)
            return &numbers.old[i];
    }
    return &numbers.buckets[bucket_of(number, numbers.bits)];
}

/* Mutex held. */
timer_record *find_number(int32_t number)
{
    timer_record *r = *chain_of(number);
    while (r && r->q.number != number)
        r = r->chain;
    return r;
}

void push_chain(timer_record **head, timer_record *t)
{
    t->chain = *head;
    t->pprev = head;
    if (*head)
        (*head)->pprev = &t->chain;
    *head = t;
}

void release(timer_record **array)
{
    if (array == small_table)
        return;
    int slot = numbers.released[0] ? 1 : 0;
    numbers.released[slot] = array;
}

/* The arrays the table let go of while the caller held the lock: take()
 * them before the unlock, and the destructor frees them, after it. */
struct released_arrays {
    timer_record **arrays[2] = {};
    void take()
    {
        for (int i = 0; i < 2; ++i) {
            arrays[i] = numbers.released[i];
            numbers.released[i] = nullptr;
        }
    }
    ~released_arrays()
    {
        free(arrays[0]);
        free(arrays[1]);
    }
};

unsigned bits_wanted()
{
    size_t size = size_t{1} << numbers.bits;
    if (numbers.count > 2 * size && numbers.bits < max_bits)
        return numbers.bits + 1;
    if (numbers.count < size / 2 && numbers.bits > min_bits)
        return numbers.bits - 1;
    return 0;
}

/* Mutex held.  Starts emptying the table into `fresh` (zeroed, 2^bits
 * buckets) if a resize to that size is what it needs; says whether it did. */
bool start_resize(timer_record **fresh, unsigned bits)
{
    if (numbers.old || bits_wanted() != bits)
        return false;
    numbers.old = numbers.buckets;
    numbers.old_bits = numbers.bits;
    numbers.moved = 0;
    numbers.buckets = fresh;
    numbers.bits = bits;
    numbers.wanted.store(0, std::memory_order_relaxed);
    return true;
}

void move_buckets(size_t n)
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

/* Mutex held, after every change of the table. */
void rebalance_numbers()
{
    if (numbers.count == 0) {
        release(numbers.buckets);
        if (numbers.old)
            release(numbers.old);
        memset(small_table, 0, sizeof small_table);
        numbers.buckets = small_table;
        numbers.bits = min_bits;
        numbers.old = nullptr;
        numbers.wanted.store(0, std::memory_order_relaxed);
        return;
    }
    if (numbers.old) {
        move_buckets(moves_per_change);
        return;
    }
    unsigned bits = bits_wanted();
    if (bits == min_bits) {
        memset(small_table, 0, sizeof small_table);
        start_resize(small_table, bits);
    } else {
        numbers.wanted.store(bits, std::memory_order_relaxed);
    }
}

/* Made before the lock: the zeroed array a resize waits for, if it waits
 * for one (none also when there is no memory for it, and then the table
 * stays as it is).  offer() it under the lock; the destructor frees it if
 * the table did not take it. */
struct fresh_array {
    unsigned bits = numbers.wanted.load(std::memory_order_relaxed);
    timer_record **array = bits ? static_cast<timer_record **>(calloc(size_t{1} << bits, sizeof *array)) : nullptr;
    void offer()
    {
        if (array && start_resize(array, bits))
            array = nullptr;
    }
    ~fresh_array() { free(array); }
};

/* Mutex held.  Indexes t under its number, unless a pending timer has it. */
bool index_number(timer_record *t)
{
    if (find_number(t->q.number))
        return false;
    push_chain(chain_of(t->q.number), t);
    ++numbers.count;
    rebalance_numbers();
    return true;
}

/* Mutex held. */
void unindex_number(timer_record *t)
{
    *t->pprev = t->chain;
    if (t->chain)
        t->chain->pprev = t->pprev;
    --numbers.count;
    rebalance_numbers();
}

/* Mutex held.  The next number that no pending timer holds; past
 * INT32_MAX, or anywhere a host has put the counter below 2, it wraps to 2. */
void assign_number(timer_record *t)
{
    do {
        timer_number = timer_number >= 2 && timer_number < INT32_MAX ? timer_number + 1 : 2;
        t->q.number = timer_number;
    } while (!index_number(t));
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

/* Mutex held.  Takes t out of the list and both indexes. */
void dequeue(timer_record *t)
{
    timer_queue_t *prev = t->prev, *next = t->q.next;
    if (!next || record_of(next)->due != t->due) {
        if (prev != timer_queue && record_of(prev)->due == t->due)
            rb_replace(seconds, &t->by_second, &record_of(prev)->by_second);
        else
            rb_erase(seconds, &t->by_second);
    }
    prev->next = next;
    if (next)
        record_of(next)->prev = prev;
    unindex_number(t);
}

/* What the host sees of a due second: the same before 2038, and the
 * largest value after it, which still sorts the list right. */
int32_t saturate_to_int32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void sem_wait_until_posted(sem_t *s)
{
    while (sem_wait(s) != 0) {}
}

/* Mutex held, after a timer due in `due` joined the queue; `now_ns` is
 * CLOCK_MONOTONIC as read before the lock.  The common case, a ring that
 * serves it already counted on, costs no system call. */
void see_to_ring(int64_t due, int64_t now_ns)
{
    if (!ring_serves(due))
        ring_bring(due);
    else if (ring_check_due(now_ns))
        ring_check(record_of(timer_queue->next)->due);
}

/* fork() handlers: the child gets the queue whole and the lock free. */
void lock_queue_for_fork()
{
    pthread_mutex_lock(&timer_queue_mutex);
}

void unlock_queue_after_fork()
{
    pthread_mutex_unlock(&timer_queue_mutex);
}

__attribute__((constructor)) void start_at_load()
{
    initialize_thread_timer();
}

} // namespace

/* ---- Timer queue -------------------------------------------------------- */

int32_t thread_settimer(int32_t delay, timer_callback_t fn, void *arg)
{
    if (!fn) {
        errno = EINVAL;
        return -1;
    }
    auto *t = static_cast<timer_record *>(malloc(sizeof(timer_record)));
    if (!t) {
        errno = ENOMEM;
        return -1;
    }
    t->due = int64_t{time(nullptr)} + delay;
    t->q.expire_time = saturate_to_int32(t->due);
    t->q.fn = fn;
    t->q.arg = arg;
    int64_t now_ns = clock_ns(CLOCK_MONOTONIC);
    fresh_array fresh;
    released_arrays released;

    lock_queue();
    fresh.offer();
    assign_number(t);
    int32_t number = t->q.number;
    enqueue(t);
    see_to_ring(t->due, now_ns);
    released.take();
    pthread_mutex_unlock(&timer_queue_mutex);
    return number;
}

void thread_deletetimer(int32_t timer_number)
{
    fresh_array fresh;
    released_arrays released;

    lock_queue();
    fresh.offer();
    timer_record *t = find_number(timer_number);
    if (t)
        dequeue(t);
    released.take();
    pthread_mutex_unlock(&timer_queue_mutex);
    free(t);
}

void thread_timer_setalarm()
{
    lock_queue();
    if (timer_queue->next)
        ring_check(record_of(timer_queue->next)->due);
    pthread_mutex_unlock(&timer_queue_mutex);
}

/* ---- Expiry dispatch ---------------------------------------------------- */

/* Runs every timer that time(NULL) shows due, read afresh for each, so one
 * that falls due while others run, or that a callback sets due at once,
 * runs in this dispatch too.  Settings meanwhile leave the ring to it
 * (ring_looking): it arms for the first timer left as its last step. */
void thread_expired_timer()
{
    lock_queue();
    ring.second = ring_looking;
    timer_record *first;
    while ((first = record_of(timer_queue->next)) && first->due <= time(nullptr)) {
        timer_callback_t fn = first->q.fn;
        void *arg = first->q.arg;
        {
            released_arrays released;  /* freed at the end of this block */
            dequeue(first);
            released.take();
            pthread_mutex_unlock(&timer_queue_mutex);
        }
        free(first);
        fn(arg);
        lock_queue();
    }
    ring_settle(first ? first->due : ring_none);
    pthread_mutex_unlock(&timer_queue_mutex);
}

/* ---- Alarm thread ------------------------------------------------------- */

void initialize_thread_timer()
{
    pthread_attr_t attr;
    pthread_t tid;
    sigset_t all, caller_mask;

    SEM_INIT(&timer_sema, 0, 0);
    PTHREAD_ATTR_INIT(&attr);
    (void)pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    lock_queue();

    /* The new thread inherits this mask: no handler may ever run on it,
     * not even before it has blocked its signals itself. */
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    PTHREAD_CREATE(&tid, &attr, sigwaiter, nullptr);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);

    sem_wait_until_posted(&timer_sema);
    pthread_atfork(lock_queue_for_fork, unlock_queue_after_fork, unlock_queue_after_fork);
    pthread_mutex_unlock(&timer_queue_mutex);
}

void *sigwaiter(void *)
{
    static struct sigaction action;
    sigset_t set;

    action.sa_handler = UnusedSigHandler;
    sigaction(SIGALRM, &action, nullptr);
    sigfillset(&set);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    initialize_timer();

    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    for (;;) {
        int sig;
        int err = sigwait(&set, &sig);
        if (err != 0) {
            errno = err;
            perror("Sigwait error!");
        } else if (sig == SIGALRM) {
            thread_expired_timer();
        } else {
            printf("IMPOSSIBLE! signal: %d\n", sig);
        }
    }
}

/* The loading thread holds timer_queue_mutex and waits for the post, which
 * orders these writes before anyone else can take the mutex. */
void initialize_timer()
{
    _SIGWAIT_TID = pthread_self();
    ring.alarm_thread = _SIGWAIT_TID;
    queue_head.next = nullptr;
    queue_head.expire_time = -1;
    timer_queue = &queue_head;
    timer_number = 1;
    sem_post(&timer_sema);
}

/* It interrupts a host thread at any point, perhaps inside stdio or malloc,
 * so it builds the line by hand and leaves with _exit. */
void UnusedSigHandler(int signo)
{
    char line[sizeof "Got SIGALRM (-2147483648) in handler for thread ?!\n" + thread_name_size];
    char *p = stpcpy(line, "Got SIGALRM (");
    p = put_decimal(p, signo);
    p = stpcpy(p, ") in handler for thread ");
    p = stpcpy(p, thread_name(pthread_self()));
    p = stpcpy(p, "?!\n");
    (void)!write(STDOUT_FILENO, line, static_cast<size_t>(p - line));
    _exit(1);
}

/* ---- Timed sleep -------------------------------------------------------- */

/* The semaphore lives on this stack and the timer cannot be withdrawn, so
 * the thread must not be cancelled before the timer has posted it. */
void thread_sleep(int32_t t)
{
    if (t < 1)
        return;
    int cancel_state;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);

    sem_t s;
    SEM_INIT(&s, 0, 0);
    if (thread_settimer(t, thread_timer_wakeup, &s) >= 2) {
        sem_wait_until_posted(&s);
    } else {
        timespec left = {t, 0};
        while (nanosleep(&left, &left) != 0) {}
    }
    sem_destroy(&s);

    pthread_setcancelstate(cancel_state, nullptr);
}

void thread_timer_wakeup(void *s)
{
    sem_post(static_cast<sem_t *>(s));
}
