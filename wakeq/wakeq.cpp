/*
 * libwakeq: one-shot timers of whole seconds on the one process alarm.
 *
 * This module owns the process alarm (alarm(2), shared with
 * setitimer(ITIMER_REAL)), the disposition of SIGALRM, the queue of pending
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
 * due in the same second run in the order they were set.  The alarm is
 * armed for the first timer, at least one second ahead.
 *
 * The lock.  timer_queue_mutex is the only lock.  It guards the links, the
 * queued records and timer_number.  Under it run only list walks, free()
 * and alarm(); never malloc(), a clock read or a callback, and no function
 * here takes it twice.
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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

/* Module state.  Start-up writes the first three once, before any other
 * thread can reach the queue; the mutex guards timer_number and
 * numbers_wrapped, and the queue itself, from then on. */
timer_queue_t *timer_queue;
sem_t timer_sema;
pthread_t _SIGWAIT_TID;
int32_t timer_number;
pthread_mutex_t timer_queue_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

/* Static, so that start-up cannot fail for want of memory. */
timer_queue_t queue_head;

/* Set once timer_number has passed INT32_MAX: from then on a new number may
 * still be pending and has to be checked. */
bool numbers_wrapped;

int32_t clamp_to_int32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

void sem_wait_until_posted(sem_t *s)
{
    while (sem_wait(s) != 0) {}
}

/* Mutex held.  The alarm counts real seconds from now, so it cannot ring
 * before the wall clock has reached `first`'s second. */
void arm_alarm(const timer_queue_t *first, time_t now)
{
    alarm(static_cast<unsigned>(std::max<int64_t>(1, first->expire_time - int64_t{now})));
}

/* Mutex held. */
bool number_pending(int32_t number)
{
    for (const timer_queue_t *t = timer_queue->next; t; t = t->next)
        if (t->number == number)
            return true;
    return false;
}

/* Mutex held. */
int32_t next_timer_number()
{
    do {
        if (timer_number == INT32_MAX) {
            timer_number = 1;
            numbers_wrapped = true;
        }
        ++timer_number;
    } while (numbers_wrapped && number_pending(timer_number));
    return timer_number;
}

/* Mutex held.  Behind every timer that expires no later. */
void enqueue(timer_queue_t *t)
{
    timer_queue_t *prev = timer_queue;
    timer_queue_t *cur = prev->next;
    while (cur && cur->expire_time <= t->expire_time) {
        prev = cur;
        cur = cur->next;
    }
    t->next = cur;
    prev->next = t;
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
    auto *t = static_cast<timer_queue_t *>(malloc(sizeof(timer_queue_t)));
    if (!t) {
        errno = ENOMEM;
        return -1;
    }
    t->expire_time = clamp_to_int32(int64_t{time(nullptr)} + delay);
    t->fn = fn;
    t->arg = arg;

    pthread_mutex_lock(&timer_queue_mutex);
    int32_t number = t->number = next_timer_number();
    enqueue(t);
    pthread_mutex_unlock(&timer_queue_mutex);

    thread_timer_setalarm();
    return number;
}

void thread_deletetimer(int32_t timer_number)
{
    pthread_mutex_lock(&timer_queue_mutex);
    timer_queue_t *prev = timer_queue;
    for (timer_queue_t *cur = prev->next, *next; cur; cur = next) {
        next = cur->next;
        if (cur->number == timer_number) {
            prev->next = next;
            free(cur);
        } else {
            prev = cur;
        }
    }
    pthread_mutex_unlock(&timer_queue_mutex);
}

void thread_timer_setalarm()
{
    time_t now = time(nullptr);
    pthread_mutex_lock(&timer_queue_mutex);
    if (timer_queue->next)
        arm_alarm(timer_queue->next, now);
    pthread_mutex_unlock(&timer_queue_mutex);
}

/* ---- Expiry dispatch ---------------------------------------------------- */

/* One clock reading decides what is due, so a timer that falls due while
 * callbacks run waits for the alarm armed at the end. */
void thread_expired_timer()
{
    time_t now = time(nullptr);
    pthread_mutex_lock(&timer_queue_mutex);
    timer_queue_t *first;
    while ((first = timer_queue->next) && first->expire_time <= now) {
        timer_callback_t fn = first->fn;
        void *arg = first->arg;
        bool was_last = first->next == nullptr;
        timer_queue->next = first->next;
        free(first);
        pthread_mutex_unlock(&timer_queue_mutex);

        fn(arg);

        /* Anything set since then has armed the alarm itself. */
        if (was_last)
            return;
        pthread_mutex_lock(&timer_queue_mutex);
    }
    if (first)
        arm_alarm(first, now);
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
    pthread_mutex_lock(&timer_queue_mutex);

    /* The new thread inherits this mask: no handler may ever run on it,
     * not even before it has blocked its signals itself. */
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
    PTHREAD_CREATE(&tid, &attr, sigwaiter, nullptr);
    pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);

    sem_wait_until_posted(&timer_sema);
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
