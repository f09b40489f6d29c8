// SPDX-License-Identifier: MIT
/*
 * libwakeq: one-shot timers of whole seconds on the one process alarm.
 *
 * This module owns the process alarm (setitimer(ITIMER_REAL), which alarm(2)
 * shares), the disposition of SIGALRM, the queue of pending
 * timers and the alarm thread.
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
 * the list; behind the fields it sees, each record carries its index: a
 * back link, a node in a tree of all pending timers by number, and a node
 * in a tree of due seconds, used by the last timer of each second.  Setting
 * and deleting therefore cost O(log n), and timers that share a second,
 * as whole-second timers mostly do, cost one tree node between them.
 *
 * The alarm.  It is armed for the first instant of the first timer's due
 * second (for a timer set already due, one second on, as alarm(0) would
 * disarm), and it is only ever moved sooner.  A setting reads it, without
 * the lock, and leaves a pending ring alone if it comes within the first
 * timer's due second.  So however often other threads set timers, every
 * timer runs before its due second is out; and a host's alarm(0) is healed
 * by the next setting.  If a timer set earlier is due and no ring is
 * pending, its ring has just come or was cancelled by the host; arming then
 * could cancel a ring that the kernel is about to deliver, so the setting
 * sends the alarm thread SIGALRM instead.  A dispatch runs passes until the
 * first timer is not due, and then arms the alarm for it.
 *
 *     second      E-1               E                 E+1
 *     settings     s    s    s    s | s    s    s    s |
 *     ring                          ^ armed once, kept by every setting
 *     dispatch                      [passes]  every timer due at E
 *
 * The lock.  timer_queue_mutex is the only lock.  It guards timer_number,
 * the list, the records in it and both trees.  Under it run only the list
 * and tree updates and, when the alarm must be armed, the reads of the
 * clock and the alarm and the setitimer() call; never malloc(), free() or a
 * callback, and no function here takes it twice.  fork() takes it too, so
 * a child finds the queue whole and the lock free.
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

#include <algorithm>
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
 * timer_number, the list, both trees and highest. */
timer_queue_t *timer_queue;
sem_t timer_sema;
pthread_t _SIGWAIT_TID;
int32_t timer_number;
pthread_mutex_t timer_queue_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* ---- Timer records and their indexes ------------------------------------ */

/* A pending timer.  The host sees only q, as a link of the list at
 * timer_queue; behind it lies the index.  88 bytes: one 96-byte chunk of
 * the allocator. */
struct timer_record {
    timer_queue_t q;
    timer_queue_t *prev;   /* the record before it, or the head */
    rb_node by_number;     /* in numbers */
    rb_node by_second;     /* in seconds, while it is the last of its second */
};
static_assert(sizeof(timer_record) <= 88, "a timer must fit a 96-byte chunk");

/* Static, so that start-up cannot fail for want of memory. */
timer_queue_t queue_head;

/* Every pending timer by number, and the last timer of each due second by
 * that second.  Timers set for one second join the end of its run, so the
 * list needs no search to find a new timer's place. */
rb_tree numbers;
rb_tree seconds;

/* The pending timer with the highest number.  Numbers ascend, so a new
 * timer almost always goes right of it, and the timer deleted soonest is
 * most often the one set last (a timeout cancelled once its work is done):
 * both then skip the walk down the tree. */
timer_record *highest;

timer_record *record_of(timer_queue_t *q)
{
    return reinterpret_cast<timer_record *>(q);
}

timer_record *number_owner(rb_node *n)
{
    return reinterpret_cast<timer_record *>(reinterpret_cast<char *>(n) - offsetof(timer_record, by_number));
}

timer_record *second_owner(rb_node *n)
{
    return reinterpret_cast<timer_record *>(reinterpret_cast<char *>(n) - offsetof(timer_record, by_second));
}

/* Mutex held. */
timer_record *find_number(int32_t number)
{
    if (highest && highest->q.number == number)
        return highest;
    for (rb_node *n = numbers.root; n;) {
        timer_record *r = number_owner(n);
        if (r->q.number == number)
            return r;
        n = n->child[number > r->q.number];
    }
    return nullptr;
}

/* Mutex held.  Indexes t under its number, unless a pending timer has it. */
bool index_number(timer_record *t)
{
    rb_node **link = &numbers.root, *parent = nullptr;
    bool above_all = !highest || t->q.number > highest->q.number;
    if (highest && above_all) {
        parent = &highest->by_number;
        link = &parent->child[1];
    }
    while (*link) {
        parent = *link;
        int32_t n = number_owner(parent)->q.number;
        if (n == t->q.number)
            return false;
        link = &parent->child[t->q.number > n];
    }
    rb_insert(numbers, &t->by_number, parent, link);
    if (above_all)
        highest = t;
    return true;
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
        if (r->q.expire_time == t->q.expire_time) {
            list_insert_after(&r->q, t);
            rb_replace(seconds, &r->by_second, &t->by_second);
            return;
        }
        bool later = t->q.expire_time > r->q.expire_time;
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
    if (!next || next->expire_time != t->q.expire_time) {
        if (prev != timer_queue && prev->expire_time == t->q.expire_time)
            rb_replace(seconds, &t->by_second, &record_of(prev)->by_second);
        else
            rb_erase(seconds, &t->by_second);
    }
    prev->next = next;
    if (next)
        record_of(next)->prev = prev;
    if (t == highest) {
        rb_node *below = rb_prev(&t->by_number);
        highest = below ? number_owner(below) : nullptr;
    }
    rb_erase(numbers, &t->by_number);
}

int32_t clamp_to_int32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void sem_wait_until_posted(sem_t *s)
{
    while (sem_wait(s) != 0) {}
}

timespec wall_clock()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

/* time() reads the clock as it stood at the last tick, so for a few
 * milliseconds after a second begins it still shows the one before. */
void wait_for_time_to_reach(time_t second)
{
    const timespec tick = {0, 1000000};
    while (time(nullptr) < second)
        nanosleep(&tick, nullptr);
}

/* Whether a ring is pending that comes within the second `due` (within a
 * second from now, if that second has come).  It needs no lock: only an
 * arming moves the ring, and only ever sooner.  The alarm is read before
 * the clock, so that a delay between the two errs towards arming. */
bool ring_in_time(int32_t due)
{
    itimerval pending;
    getitimer(ITIMER_REAL, &pending);
    timespec now = wall_clock();
    int64_t left_us = int64_t{pending.it_value.tv_sec} * 1000000 + pending.it_value.tv_usec;
    int64_t ahead = int64_t{due} - now.tv_sec;
    int64_t latest_us = ahead >= 1 ? (ahead + 1) * 1000000 - now.tv_nsec / 1000 : 1000000;
    return left_us != 0 && left_us <= latest_us;
}

/* Mutex held, so that no other arming comes between the test and the
 * call.  A pending ring in time is kept: replaced by every setting, it
 * would move a second past each one, and a steady stream of settings would
 * keep due timers from ever running.  Otherwise the alarm is armed for the
 * first instant of `first`'s second, rounded up to the microsecond so that
 * it never rings before it, or for one second if that has come. */
void arm_alarm(const timer_queue_t *first)
{
    if (ring_in_time(first->expire_time))
        return;
    timespec now = wall_clock();
    int64_t ahead = int64_t{first->expire_time} - now.tv_sec;
    int64_t us = ahead >= 1 ? ahead * 1000000 - now.tv_nsec / 1000 : 1000000;
    itimerval ring = {};
    ring.it_value.tv_sec = static_cast<time_t>(us / 1000000);
    ring.it_value.tv_usec = static_cast<suseconds_t>(us % 1000000);
    setitimer(ITIMER_REAL, &ring, nullptr);
}

/* Writes v in decimal at p; returns the end.  Async-signal-safe. */
char *put_int(char *p, int v)
{
    char digits[12];
    int n = 0;
    long u = v;
    if (u < 0) {
        *p++ = '-';
        u = -u;
    }
    do digits[n++] = static_cast<char>('0' + u % 10); while (u /= 10);
    while (n > 0) *p++ = digits[--n];
    return p;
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
    t->q.expire_time = clamp_to_int32(int64_t{time(nullptr)} + delay);
    t->q.fn = fn;
    t->q.arg = arg;

    pthread_mutex_lock(&timer_queue_mutex);
    assign_number(t);
    int32_t number = t->q.number;
    enqueue(t);
    const timer_queue_t *first = timer_queue->next;
    const timer_queue_t *earlier = first == &t->q ? first->next : first;
    int32_t first_due = first->expire_time;
    int64_t earlier_due = earlier ? earlier->expire_time : INT64_MAX;
    pthread_mutex_unlock(&timer_queue_mutex);

    /* The common case, a ring in time already pending, takes no lock. */
    if (ring_in_time(first_due))
        return number;
    /* A timer set before this one is due, and no ring is pending: its ring
     * has just come, or never will (the host disarmed it).  Arming now
     * could cancel a ring that the kernel is about to deliver, so the
     * alarm thread is sent its signal instead. */
    if (earlier_due <= wall_clock().tv_sec)
        pthread_kill(_SIGWAIT_TID, SIGALRM);
    else
        thread_timer_setalarm();
    return number;
}

void thread_deletetimer(int32_t timer_number)
{
    pthread_mutex_lock(&timer_queue_mutex);
    timer_record *t = find_number(timer_number);
    if (t)
        dequeue(t);
    pthread_mutex_unlock(&timer_queue_mutex);
    free(t);
}

void thread_timer_setalarm()
{
    pthread_mutex_lock(&timer_queue_mutex);
    if (timer_queue->next)
        arm_alarm(timer_queue->next);
    pthread_mutex_unlock(&timer_queue_mutex);
}

/* ---- Expiry dispatch ---------------------------------------------------- */

/* Each pass runs the timers due at one clock reading.  One that falls due
 * while the pass runs gets a pass of its own at once rather than a ring a
 * second later, so a long pass makes no timer miss its second. */
void thread_expired_timer()
{
    for (;;) {
        time_t now = time(nullptr);
        pthread_mutex_lock(&timer_queue_mutex);
        timer_queue_t *first;
        while ((first = timer_queue->next) && first->expire_time <= now) {
            timer_callback_t fn = first->fn;
            void *arg = first->arg;
            bool was_last = first->next == nullptr;
            timer_record *t = record_of(first);
            dequeue(t);
            pthread_mutex_unlock(&timer_queue_mutex);
            free(t);

            fn(arg);

            /* Anything set since then has armed the alarm itself. */
            if (was_last)
                return;
            pthread_mutex_lock(&timer_queue_mutex);
        }
        timespec clock = wall_clock();
        bool due = first && first->expire_time <= clock.tv_sec;
        if (first && !due)
            arm_alarm(first);
        pthread_mutex_unlock(&timer_queue_mutex);
        if (!due)
            return;
        wait_for_time_to_reach(clock.tv_sec);
    }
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
    pthread_mutex_lock(&timer_queue_mutex);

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
    char line[128];
    char *p = stpcpy(line, "Got SIGALRM (");
    p = put_int(p, signo);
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
