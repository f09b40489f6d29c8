// SPDX-License-Identifier: MIT
// A fuzzer of whole call sequences.  Its input is read as a run of calls a
// host makes (settings, one-shot, periodic and at a second of the wall
// clock, deletions, cancels, resets and lookups by numbers and handles
// issued, stale and never issued; the heal; the numbering moved by the
// host), of what the host's world does to the library (steps of the wall
// clock, a host's alarm(0)), and of "let this long pass".  A small model
// of the contract runs beside the library, and after every step the
// exported list must match it: the same timers, due seconds and order, and
// every callback run once, in its second, never after a cancel that said 1.
// Any difference aborts, with the sequence on standard error.
//
// The target owns time.  While it calls into the library (the flag
// `faking`), time(), clock_gettime(), the process alarm and the kick of
// the alarm thread are its own, defined here in place of the C library's:
// the wall clock and CLOCK_MONOTONIC move only when the input says so,
// time() turns 3 ms after the wall clock begins a second, and a ring or a
// kick runs the dispatch here, on this thread, as the alarm thread would.
// So a sequence runs in microseconds, single-threaded, the same every time;
// the concurrent paths are the torture test's and the lock model's.  Run
// it with -timeout=0: libFuzzer's timeouts come by SIGALRM, which the
// library's alarm thread would take for its own and dispatch beside this
// one (tests/fuzz/run.sh bounds the run from outside instead).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "wakeq.h"

namespace {

constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t lag_ns = 3000000;

// ---- The faked world --------------------------------------------------

thread_local bool faking;  // this thread is in the library: the clocks are ours
int64_t wall_ns;         // CLOCK_REALTIME
int64_t mono_ns = ns_per_s;  // CLOCK_MONOTONIC; never goes back, across inputs too
int64_t alarm_at_ns;     // when the process alarm rings, on CLOCK_MONOTONIC; 0: not armed
bool kicked;             // the library sent the alarm thread SIGALRM

int64_t shown_second()
{
    return (wall_ns - lag_ns) / ns_per_s;
}

timeval timeval_of(int64_t ns)
{
    return {static_cast<time_t>(ns / ns_per_s), static_cast<suseconds_t>(ns % ns_per_s / 1000)};
}

} // namespace

extern "C" int clock_gettime(clockid_t clock, timespec *ts)
{
    if (!faking)
        return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
    int64_t ns = clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE ? wall_ns : mono_ns;
    ts->tv_sec = static_cast<time_t>(ns / ns_per_s);
    ts->tv_nsec = static_cast<long>(ns % ns_per_s);
    return 0;
}

extern "C" time_t time(time_t *out)
{
    time_t now;
    if (faking) {
        now = static_cast<time_t>(shown_second());
    } else {
        timespec ts;
        syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out)
        *out = now;
    return now;
}

extern "C" int getitimer(int which, itimerval *value)
{
    if (!faking)
        return static_cast<int>(syscall(SYS_getitimer, which, value));
    *value = {};
    if (alarm_at_ns > mono_ns)
        value->it_value = timeval_of(alarm_at_ns - mono_ns);
    return 0;
}

extern "C" int setitimer(int which, const itimerval *value, itimerval *old)
{
    if (!faking)
        return static_cast<int>(syscall(SYS_setitimer, which, value, old));
    if (old)
        getitimer(which, old);
    int64_t ns = int64_t{value->it_value.tv_sec} * ns_per_s + int64_t{value->it_value.tv_usec} * 1000;
    alarm_at_ns = ns ? mono_ns + ns : 0;
    return 0;
}

extern "C" int pthread_kill(pthread_t thread, int sig)
{
    if (faking && sig == SIGALRM) {
        kicked = true;
        return 0;
    }
    static auto real = reinterpret_cast<int (*)(pthread_t, int)>(dlsym(RTLD_NEXT, "pthread_kill"));
    return real(thread, sig);
}

namespace {

// ---- The model ----------------------------------------------------------

struct Timer {
    int32_t number;
    int64_t handle;
    int64_t due;
    uint64_t order;       // among timers of one second, who was set (or reset) first
    bool pending = true;
    bool clean = true;    // set, or pending at a heal, with no host alarm call or step since
    int64_t set_in;       // time() when it was set or reset, moved with it by a step
    int32_t period = 0;   // a periodic timer's; 0: one-shot
    int64_t grid = 0;     // a periodic timer's: a second of its grid, which a run held back does not move
    int64_t ran_in = INT64_MIN;  // the second of its last run
    bool at_wall = false; // set at a second of the wall clock, which a step does not move
    int runs = 0;
};

std::vector<Timer> timers;   // indexed by the callback's argument
std::string trail;           // what this input did, for the report
uint64_t next_order;
// A host alarm call or a step of the clock was made, and the host has not
// called thread_timer_setalarm() since: the library notices by its rules,
// later, so nothing pending or set meanwhile is promised its second.
bool spoiled;
// The numbering, as it goes on across inputs: the counter as the host sees
// it, the last number handed out, and how often it went back.
int32_t counter = 1, given = 1;
uint32_t wraps;

void say(const std::string &line);
void look(bool at_once = false);

[[noreturn]] void fail(const std::string &what)
{
    fprintf(stderr, "call sequence fuzzer: %s\nthe sequence:\n%s", what.c_str(), trail.c_str());
    abort();
}

void ran(void *arg)
{
    Timer &t = timers[reinterpret_cast<uintptr_t>(arg)];
    int64_t now = shown_second();
    if (!t.pending)
        fail("a timer ran that was not pending (cancelled, deleted or run)");
    if (now < t.due)
        fail("a timer ran before time() showed its second");
    if (t.clean && now != std::max(t.due, t.set_in))
        fail("timer #" + std::to_string(t.number) + ", due " + std::to_string(t.due) + ", ran after its second, in " +
             std::to_string(now));
    ++t.runs;
    t.ran_in = now;
    if (!t.period) {
        t.pending = false;
        return;
    }
    // Back into the queue as the callback returns, in this same second:
    // the first second of its grid after it, behind what that second holds.
    t.grid += (now < t.grid ? 1 : (now - t.grid) / t.period + 1) * int64_t{t.period};
    t.due = std::max(t.grid, now + 1);
    t.set_in = now;
    t.order = next_order++;
}

// Runs what the kernel and the alarm thread would run by now: the ring,
// if it came, and a kick.
void deliver()
{
    for (int rings = 0; kicked || (alarm_at_ns && alarm_at_ns <= mono_ns); ++rings) {
        if (rings > 100000)
            fail("the alarm rings without end");
        if (alarm_at_ns && alarm_at_ns <= mono_ns)
            alarm_at_ns = 0;
        kicked = false;
        look();
        faking = true;
        thread_expired_timer();
        faking = false;
    }
}

// Lets `ns` pass on both clocks, ring by ring.
void let_pass(int64_t ns)
{
    int64_t until = mono_ns + ns;
    while (mono_ns < until) {
        int64_t next = alarm_at_ns && alarm_at_ns < until ? std::max(alarm_at_ns, mono_ns) : until;
        wall_ns += next - mono_ns;
        mono_ns = next;
        deliver();
    }
    for (const Timer &t : timers)
        if (t.pending && t.clean && t.due < shown_second() && t.set_in < shown_second())
            fail("a timer did not run in its second");
}

std::vector<Timer *> pending_in_order()
{
    std::vector<Timer *> p;
    for (Timer &t : timers)
        if (t.pending)
            p.push_back(&t);
    std::sort(p.begin(), p.end(), [](Timer *a, Timer *b) { return a->due != b->due ? a->due < b->due : a->order < b->order; });
    return p;
}

// The library's view of the wall clock, by its rule for steps: the
// offset from CLOCK_MONOTONIC at its last look, and the second of time()
// it looked in.  It looks at the first call in a second of time(), at each
// dispatch, and at once in thread_timer_setalarm(); a step of half a
// second or more moves every timer set with a delay by the step, less a
// millisecond for reading the two clocks, rounded up to whole seconds, so
// that none comes early.  The timers moved and those kept each stay in
// their order, and one second's are merged by their handles.
int64_t seen_offset_ns = INT64_MIN, looked_in = INT64_MIN;

void look(bool at_once)
{
    int64_t now = shown_second();
    if (now == looked_in && !at_once)
        return;
    looked_in = now;
    int64_t offset = wall_ns - mono_ns, was = seen_offset_ns;
    seen_offset_ns = offset;
    if (was == INT64_MIN || std::llabs(offset - was) < ns_per_s / 2)
        return;
    int64_t step = offset - was - 1000000;
    int64_t by = step > 0 ? (step + ns_per_s - 1) / ns_per_s : -(-step / ns_per_s);
    say("the library sees a step of " + std::to_string(by) + " s");
    std::vector<Timer *> moved, kept;
    for (Timer *t : pending_in_order())
        (t->at_wall ? kept : moved).push_back(t);
    for (Timer *t : kept)
        t->set_in = std::min(t->set_in, now);
    for (Timer *t : moved) {
        t->due += by;
        t->set_in = std::min(t->set_in + by, now);
        if (t->period) {
            t->grid += by;
            if (t->ran_in != INT64_MIN)
                t->ran_in += by;
        }
    }
    auto after = [](const Timer *a, const Timer *b) {
        return a->due != b->due ? a->due > b->due : static_cast<uint64_t>(a->handle) > static_cast<uint64_t>(b->handle);
    };
    size_t m = 0, k = 0;
    while (m < moved.size() || k < kept.size()) {
        bool from_moved = k == kept.size() || (m < moved.size() && !after(moved[m], kept[k]));
        (from_moved ? moved[m++] : kept[k++])->order = next_order++;
    }
}

int32_t saturated(int64_t due)
{
    return static_cast<int32_t>(std::clamp<int64_t>(due, INT32_MIN, INT32_MAX));
}

// The exported list, read as a host reads it, against the model.
void compare()
{
    std::vector<timer_queue_t> list;
    pthread_mutex_lock(&timer_queue_mutex);
    for (timer_queue_t *r = timer_queue->next; r; r = r->next)
        list.push_back(*r);
    int32_t number = timer_number;
    pthread_mutex_unlock(&timer_queue_mutex);
    std::vector<Timer *> want = pending_in_order();
    if (list.size() != want.size())
        fail("the list holds " + std::to_string(list.size()) + " timers, not " + std::to_string(want.size()));
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].number != want[i]->number || list[i].expire_time != saturated(want[i]->due))
            fail("timer " + std::to_string(i) + " of the list is #" + std::to_string(list[i].number) + " due " +
                 std::to_string(list[i].expire_time) + ", not #" + std::to_string(want[i]->number) + " due " +
                 std::to_string(saturated(want[i]->due)));
    if (number != counter)
        fail("timer_number is " + std::to_string(number) + ", not " + std::to_string(counter));
    faking = true;
    size_t count = thread_pendingtimers();
    faking = false;
    if (count != want.size())
        fail("thread_pendingtimers() says " + std::to_string(count));
}

Timer *pending_with_number(int32_t number)
{
    for (Timer &t : timers)
        if (t.pending && t.number == number)
            return &t;
    return nullptr;
}

Timer *pending_with_handle(int64_t handle)
{
    for (Timer &t : timers)
        if (t.pending && t.handle == handle)
            return &t;
    return nullptr;
}

// The number and handle the next setting must get: numbers go up from 2,
// wrap to 2 past INT32_MAX or below 2, and skip any still pending.
void expect_next(int32_t &number, int64_t &handle)
{
    int32_t n = counter, g = given;
    uint32_t w = wraps;
    do {
        int32_t next = n >= 2 && n < INT32_MAX ? n + 1 : 2;
        w += next <= g;
        g = n = next;
    } while (pending_with_number(n));
    number = n;
    handle = static_cast<int64_t>(uint64_t{w} << 32 | static_cast<uint32_t>(n));
    counter = given = n;
    wraps = w;
}

int32_t pick_delay(FuzzedDataProvider &in)
{
    static const int32_t far[] = {INT32_MAX, INT32_MAX - 1, INT32_MIN, INT32_MIN + 1, 1 << 30, -(1 << 30)};
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0)
        return far[in.ConsumeIntegralInRange<size_t>(0, sizeof far / sizeof far[0] - 1)];
    return in.ConsumeIntegralInRange<int32_t>(-2, 10);
}

// A number or handle: of a timer issued (pending, run, cancelled), or one
// never issued.
int64_t pick_handle(FuzzedDataProvider &in)
{
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return in.ConsumeIntegral<int64_t>();
    case 1:
        if (!timers.empty())  // the right number, another numbering's wraps
            return timers[in.ConsumeIntegralInRange<size_t>(0, timers.size() - 1)].handle + (int64_t{1} << 32);
        [[fallthrough]];
    default:
        if (timers.empty())
            return 0;
        return timers[in.ConsumeIntegralInRange<size_t>(0, timers.size() - 1)].handle;
    }
}

int32_t number_of(int64_t handle)
{
    return static_cast<int32_t>(static_cast<uint64_t>(handle) & 0xffffffffu);
}

void say(const std::string &line)
{
    trail += line + "\n";
}

void set_periodic(FuzzedDataProvider &in)
{
    int32_t delay = pick_delay(in);
    static const int32_t periods[] = {1, 2, 3, 7, INT32_MAX, 0, -1, INT32_MIN};
    int32_t period = periods[in.ConsumeIntegralInRange<size_t>(0, sizeof periods / sizeof periods[0] - 1)];
    say("thread_setperiodic64(" + std::to_string(delay) + ", " + std::to_string(period) + ") at " +
        std::to_string(shown_second()));
    if (period < 1) {
        faking = true;
        int64_t got = thread_setperiodic64(delay, period, ran, nullptr);
        faking = false;
        if (got != -1 || errno != EINVAL)
            fail("a period below 1 was taken");
        return;
    }
    look();
    Timer t;
    t.clean = !spoiled;
    expect_next(t.number, t.handle);
    t.set_in = shown_second();
    t.due = t.set_in + delay;
    t.order = next_order++;
    t.period = period;
    t.grid = t.due;
    timers.push_back(t);
    void *arg = reinterpret_cast<void *>(uintptr_t{timers.size() - 1});
    faking = true;
    int64_t got = thread_setperiodic64(delay, period, ran, arg);
    faking = false;
    if (got != t.handle)
        fail("the periodic setting gave " + std::to_string(got) + ", not " + std::to_string(t.handle));
}

void set(FuzzedDataProvider &in, bool wide)
{
    look();
    int32_t delay = pick_delay(in);
    int32_t number;
    int64_t handle;
    expect_next(number, handle);
    Timer t;
    t.clean = !spoiled;
    t.number = number;
    t.handle = handle;
    t.set_in = shown_second();
    t.due = t.set_in + delay;
    t.order = next_order++;
    timers.push_back(t);
    void *arg = reinterpret_cast<void *>(uintptr_t{timers.size() - 1});
    say(std::string(wide ? "thread_settimer64(" : "thread_settimer(") + std::to_string(delay) + ") at " +
        std::to_string(t.set_in));
    faking = true;
    int64_t got = wide ? thread_settimer64(delay, ran, arg) : thread_settimer(delay, ran, arg);
    faking = false;
    if (got != (wide ? handle : number))
        fail("the setting gave " + std::to_string(got) + ", not " + std::to_string(wide ? handle : number));
}

// A timer at a second of the wall clock, which keeps to that clock.
void set_at(FuzzedDataProvider &in)
{
    look();
    Timer t;
    t.clean = !spoiled;
    expect_next(t.number, t.handle);
    t.set_in = shown_second();
    t.due = t.set_in + pick_delay(in);
    t.order = next_order++;
    t.at_wall = true;
    timers.push_back(t);
    void *arg = reinterpret_cast<void *>(uintptr_t{timers.size() - 1});
    say("thread_settimerat64(" + std::to_string(t.due) + ") at " + std::to_string(t.set_in));
    faking = true;
    int64_t got = thread_settimerat64(t.due, ran, arg);
    faking = false;
    if (got != t.handle)
        fail("the setting at a second gave " + std::to_string(got) + ", not " + std::to_string(t.handle));
}

void take_off(FuzzedDataProvider &in, int how)
{
    look();
    int64_t handle = pick_handle(in);
    int32_t number = number_of(handle);
    Timer *t = how == 2 ? pending_with_handle(handle) : pending_with_number(number);
    int said;
    faking = true;
    if (how == 0) {
        thread_deletetimer(number);
        said = -1;
    } else if (how == 1) {
        said = thread_canceltimer(number);
    } else {
        said = thread_canceltimer64(handle);
    }
    faking = false;
    const char *name[] = {"thread_deletetimer", "thread_canceltimer", "thread_canceltimer64"};
    say(std::string(name[how]) + "(" + std::to_string(how == 2 ? handle : number) + ")");
    if (said != -1 && said != (t ? 1 : 0))
        fail(std::string(name[how]) + " said " + std::to_string(said));
    if (t)
        t->pending = false;
}

void reset(FuzzedDataProvider &in, bool wide)
{
    look();
    int64_t handle = pick_handle(in);
    int32_t delay = pick_delay(in);
    Timer *t = wide ? pending_with_handle(handle) : pending_with_number(number_of(handle));
    faking = true;
    int said = wide ? thread_resettimer64(handle, delay) : thread_resettimer(number_of(handle), delay);
    faking = false;
    say(std::string(wide ? "thread_resettimer64(" : "thread_resettimer(") + std::to_string(wide ? handle : number_of(handle)) +
        ", " + std::to_string(delay) + ")");
    if (said != (t ? 1 : 0))
        fail("the reset said " + std::to_string(said));
    if (t) {
        t->set_in = shown_second();
        t->due = t->set_in + delay;
        t->at_wall = false;  // a delay now, whatever it was set at
        t->grid = t->due;
        if (t->period)  // never twice in one second, on the grid through the second asked for
            t->due = std::max(t->due, t->ran_in + 1);
        t->order = next_order++;
    }
}

void look_up(FuzzedDataProvider &in, bool wide)
{
    look();
    int64_t handle = pick_handle(in);
    Timer *t = wide ? pending_with_handle(handle) : pending_with_number(number_of(handle));
    faking = true;
    int64_t due = wide ? thread_timerdue64(handle) : thread_timerdue(number_of(handle));
    faking = false;
    say(std::string(wide ? "thread_timerdue64(" : "thread_timerdue(") + std::to_string(wide ? handle : number_of(handle)) + ")");
    if (due != (t ? t->due : -1))
        fail("the due second is " + std::to_string(due));
}

// The host's world: its alarm calls and steps of the clock void the
// promise of a ring in its second, until the host heals.
void spoil_pending()
{
    spoiled = true;
    for (Timer &t : timers)
        t.clean = false;
}

// A step of the wall clock, which the library notices by its rule, later.
void step(FuzzedDataProvider &in)
{
    constexpr int64_t hour = 3600 * ns_per_s;
    int64_t by = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(-30 * ns_per_s, 30 * ns_per_s)
                                  : (in.ConsumeBool() ? hour : -hour);
    wall_ns += by;
    spoil_pending();
    say("the clock steps by " + std::to_string(by) + " ns");
}

void host_alarm(FuzzedDataProvider &in)
{
    int seconds = in.ConsumeIntegralInRange<int>(0, 3);
    alarm_at_ns = seconds ? mono_ns + seconds * ns_per_s : 0;
    spoil_pending();
    say("the host calls alarm(" + std::to_string(seconds) + ")");
}

// After it every timer not yet overdue is promised its second again.
void heal()
{
    look(true);
    faking = true;
    thread_timer_setalarm();
    faking = false;
    say("thread_timer_setalarm()");
    spoiled = false;
    for (Timer &t : timers)
        if (t.pending && t.due >= shown_second())
            t.clean = true;
}

void renumber(FuzzedDataProvider &in)
{
    static const int32_t places[] = {INT32_MAX - 2, INT32_MAX, 1, 0, -5, 2};
    int32_t to = places[in.ConsumeIntegralInRange<size_t>(0, sizeof places / sizeof places[0] - 1)];
    pthread_mutex_lock(&timer_queue_mutex);
    timer_number = to;
    pthread_mutex_unlock(&timer_queue_mutex);
    counter = to;
    say("the host sets timer_number to " + std::to_string(to));
}

void pass(FuzzedDataProvider &in)
{
    int64_t ns = in.ConsumeIntegralInRange<int64_t>(0, 12 * ns_per_s);
    say("let " + std::to_string(ns) + " ns pass");
    let_pass(ns);
}

// The end of an input: every timer taken off, a kick it made delivered,
// and the alarm cleared and the library told, so that the next starts
// from an empty queue and a library that counts on no ring.
void drain()
{
    for (Timer &t : timers)
        if (t.pending) {
            look();
            faking = true;
            thread_deletetimer(t.number);
            faking = false;
        }
    deliver();
    alarm_at_ns = 0;
    spoiled = false;
    look(true);
    faking = true;
    thread_timer_setalarm();  /* none pending: the library counts on no ring */
    faking = false;
    timers.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    trail.clear();
    // The wall clock begins somewhere in a second of today, or a few
    // seconds before 2^31, where due seconds pass INT32_MAX.
    int64_t start = in.ConsumeBool() ? 1800000000 : INT32_MAX - 6;
    wall_ns = start * ns_per_s + in.ConsumeIntegralInRange<int64_t>(0, ns_per_s - 1);
    mono_ns += ns_per_s;
    say("the wall clock starts at " + std::to_string(wall_ns) + " ns");
    // A new input sets the clock anew, which the library sees as a step:
    // it looks at once, so that no timer of this input is moved by it.
    heal();
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<int>(0, 17)) {
        case 0: set(in, false); break;
        case 1: set(in, true); break;
        case 2: take_off(in, 0); break;
        case 3: take_off(in, 1); break;
        case 4: take_off(in, 2); break;
        case 5: reset(in, false); break;
        case 6: reset(in, true); break;
        case 7: look_up(in, false); break;
        case 8: look_up(in, true); break;
        case 9: heal(); break;
        case 10: step(in); break;
        case 11: host_alarm(in); break;
        case 12: renumber(in); break;
        case 13: set_periodic(in); break;
        case 14: set_at(in); break;
        default: pass(in); break;
        }
        deliver();
        compare();
    }
    drain();
    return 0;
}
