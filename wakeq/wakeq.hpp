// SPDX-License-Identifier: MIT
/*
 * wakeq.hpp - libwakeq for C++17: a timer object that owns its setting.
 *
 * Header-only, over the C interface of wakeq.h (whose contract holds here:
 * whole seconds of time(NULL), callbacks one at a time on the alarm
 * thread, SIGALRM blocked in every host thread).  Found by the same CMake
 * target (wakeq::wakeq) and pkg-config file (wakeq) as wakeq.h.
 *
 *     wakeq::timer idle(std::chrono::seconds(30), [&] { conn.close(); });
 *     ...
 *     idle.reset(std::chrono::seconds(30));   // on every request
 *
 * Durations are never early: a timer of duration d is due in the first
 * second of time(NULL) whose start is at least d after the call, and
 * sleep_for(d) returns no sooner than d after it on the steady clock;
 * zero and negative durations are due at once.  wakeq_cpp(3) says how
 * each call rounds.
 */
#ifndef WAKEQ_HPP
#define WAKEQ_HPP

#if __cplusplus < 201703L
#error "wakeq.hpp needs C++17 or later (-std=c++17); from C++14 and C, use wakeq.h"
#else

#include "wakeq.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <ratio>
#include <semaphore.h>
#include <system_error>
#include <type_traits>
#include <utility>

namespace wakeq {

namespace detail {

constexpr std::int32_t most = std::numeric_limits<std::int32_t>::max();

/* A setting that failed: std::system_error with its errno, where
 * exceptions are on.  Built without them (-fno-exceptions), the caller
 * leaves the timer empty (handle() 0) with errno set, as the C call did. */
inline void failed(int error, const char *call)
{
#if defined(__cpp_exceptions)
    throw std::system_error(error, std::generic_category(), call);
#else
    (void)call;
    errno = error;
#endif
}

/* A duration as the C interface takes it: a delay from time(NULL)'s
 * second, and the due second it means (-1: not counted from the clock). */
struct due_delay {
    std::int32_t delay;
    std::int64_t second;
};

/* For a timer due in the first second that starts at least `d` from now,
 * held to 32 bits: time(NULL), then CLOCK_REALTIME's place in its second,
 * read in that order, so a turn between the two can only make it later. */
template <class Rep, class Period>
due_delay delay_of(std::chrono::duration<Rep, Period> d)
{
    using std::chrono::nanoseconds;
    if (d <= d.zero()) {
        if (d <= std::chrono::duration<double>(std::numeric_limits<std::int32_t>::min()))
            return {std::numeric_limits<std::int32_t>::min(), -1};
        return {static_cast<std::int32_t>(std::chrono::ceil<std::chrono::seconds>(d).count()), -1};
    }
    if (d >= std::chrono::duration<double>(most))
        return {most, -1};
    std::time_t shown = std::time(nullptr);
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    std::int64_t from_shown = (std::int64_t{wall.tv_sec} - shown) * 1000000000 + wall.tv_nsec +
                              std::chrono::ceil<nanoseconds>(d).count();
    std::int64_t delay = (std::max<std::int64_t>(from_shown, 1) + 999999999) / 1000000000;
    if (delay >= most)
        return {most, -1};
    return {static_cast<std::int32_t>(delay), std::int64_t{shown} + delay};
}

/* The second of time(NULL) a timer at `at` is due in: the first whose
 * start is `at` or later, so that it is never early by that clock; held
 * to what the C interface takes. */
template <class Duration>
std::int64_t second_at(std::chrono::time_point<std::chrono::system_clock, Duration> at)
{
    using std::chrono::seconds;
    using wide = std::chrono::duration<double>;
    wide since = at.time_since_epoch();
    if (since >= wide(std::numeric_limits<std::int64_t>::max() / 2))
        return std::numeric_limits<std::int64_t>::max() / 2;
    if (since <= wide(std::numeric_limits<std::int64_t>::min() / 2))
        return std::numeric_limits<std::int64_t>::min() / 2;
    return std::chrono::ceil<seconds>(at.time_since_epoch()).count();
}

/* Whether Clock has reached `at`, compared in the coarser of the two
 * units, so that no conversion can overflow however far off `at` is. */
template <class Clock, class Duration>
bool reached(std::chrono::time_point<Clock, Duration> at)
{
    using clock_period = typename Clock::duration::period;
    auto now = Clock::now();
    if constexpr (std::ratio_less_equal_v<clock_period, typename Duration::period>)
        return std::chrono::floor<Duration>(now) >= at;
    else
        return now >= std::chrono::ceil<typename Clock::duration>(at);
}

/* How long Clock has still to go to `at`, which it has not reached, in
 * the coarser of the two units. */
template <class Clock, class Duration>
auto left_until(std::chrono::time_point<Clock, Duration> at)
{
    using clock_period = typename Clock::duration::period;
    auto now = Clock::now();
    if constexpr (std::ratio_less_equal_v<clock_period, typename Duration::period>)
        return at - std::chrono::floor<Duration>(now);
    else
        return std::chrono::ceil<typename Clock::duration>(at) - now;
}

/* The same, or zero once Clock has reached `at`, in the same unit. */
template <class Clock, class Duration>
auto left_or_none(std::chrono::time_point<Clock, Duration> at)
{
    return reached(at) ? decltype(left_until(at))::zero() : left_until(at);
}

/* If time(NULL) turned between delay_of()'s read and the library's, the
 * timer is a second later than it needs to be: moved back to the second
 * meant, which a read of time(NULL) after the turn counts right. */
inline void keep_second_meant(std::int64_t handle, const due_delay &due) noexcept
{
    if (due.second != -1 && thread_timerdue64(handle) > due.second)
        thread_resettimer64(handle, static_cast<std::int32_t>(due.second - std::time(nullptr)));
}

/* The callback: runs the callable, then destroys it, on the alarm thread.
 * noexcept, so a callable that throws ends the process (std::terminate),
 * as a thread function of std::thread does. */
template <class F>
void run_then_destroy(void *callable) noexcept
{
    F *fn = static_cast<F *>(callable);
    (*fn)();
    delete fn;
}

template <class F>
void destroy(void *callable) noexcept
{
    delete static_cast<F *>(callable);
}

/* A periodic timer's callable, called at every run, and the one of this
 * thread's that is running, so that a timer stopped from its own run has
 * its callable destroyed as that run returns, not under it. */
template <class F>
struct repeating {
    F fn;
    bool destroy_after_run = false;
};

inline thread_local void *running_callable = nullptr;

template <class F>
void run_repeating(void *callable) noexcept
{
    auto *r = static_cast<repeating<F> *>(callable);
    void *outer = std::exchange(running_callable, r);
    r->fn();
    running_callable = outer;
    if (r->destroy_after_run)
        delete r;
}

/* Called once the timer is stopped: no run of it starts after. */
template <class F>
void destroy_repeating(void *callable) noexcept
{
    auto *r = static_cast<repeating<F> *>(callable);
    if (r == running_callable)
        r->destroy_after_run = true;
    else
        delete r;
}

/* Until time(NULL) shows the second CLOCK_REALTIME has begun, a few
 * milliseconds at most: a sleep counted from time(NULL) in those
 * milliseconds would be a second late if the library read it after the
 * turn, and a sleep has no handle to move back. */
inline void wait_for_time_to_turn()
{
    timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    const timespec poll = {0, 250000};
    while (std::time(nullptr) < wall.tv_sec)
        nanosleep(&poll, nullptr);
}

} // namespace detail

/* A timer that calls fn() on the alarm thread when it is due, once, or
 * at each run of its period when every() made it; owned by this object,
 * which cancels it when it goes.  The callable lives on the heap and is
 * destroyed exactly once: on the alarm thread after it ran, or by cancel()
 * on the thread that took the timer off.  One object is used from one
 * thread at a time, as any standard type is. */
class timer {
public:
    /* An empty timer: nothing pending, handle() 0. */
    timer() noexcept = default;

    /* Sets a timer due in the first second that starts `delay` from now
     * or later, that calls fn() once.  Throws std::system_error with the
     * errno of thread_settimer64() (ENOMEM), and std::bad_alloc if the
     * callable cannot be stored; detail::failed() says what a build
     * without exceptions does instead. */
    template <class Rep, class Period, class F>
    timer(std::chrono::duration<Rep, Period> delay, F &&fn)
    {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn &>, "a timer calls fn() with no arguments");
        Fn *callable = new Fn(std::forward<F>(fn));
        detail::due_delay due = detail::delay_of(delay);
        std::int64_t handle = thread_settimer64(due.delay, detail::run_then_destroy<Fn>, callable);
        if (handle >= 0)
            detail::keep_second_meant(handle, due);
        own_or_fail(handle, callable, detail::destroy<Fn>, "thread_settimer64");
    }

    /* Sets a timer due in the first second of the wall clock that starts
     * at `at` or later, that calls fn() once (at once if `at` is past);
     * it keeps to the wall clock, as thread_settimerat64(3) says, and
     * fails as the constructor above. */
    template <class Duration, class F>
    timer(std::chrono::time_point<std::chrono::system_clock, Duration> at, F &&fn)
    {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn &>, "a timer calls fn() with no arguments");
        Fn *callable = new Fn(std::forward<F>(fn));
        std::int64_t handle = thread_settimerat64(detail::second_at(at), detail::run_then_destroy<Fn>, callable);
        own_or_fail(handle, callable, detail::destroy<Fn>, "thread_settimerat64");
    }

    /* A time point of any other clock (steady_clock's) means the time
     * until it: a timer of that duration, due at once if it is past. */
    template <class Clock, class Duration, class F>
    timer(std::chrono::time_point<Clock, Duration> at, F &&fn) : timer(detail::left_or_none(at), std::forward<F>(fn))
    {
    }

    /* every() makes a periodic one. */
    template <class Rep, class Period, class F>
    friend timer every(std::chrono::duration<Rep, Period> period, F &&fn);

    timer(const timer &) = delete;
    timer &operator=(const timer &) = delete;

    timer(timer &&other) noexcept { swap(other); }

    /* Cancels this timer, as cancel() does, and takes the other's. */
    timer &operator=(timer &&other) noexcept
    {
        timer(std::move(other)).swap(*this);
        return *this;
    }

    /* Cancels, as cancel() does: if the callback is running on another
     * thread, waits for it to return (but never on the alarm thread, where
     * the running callback can only be the caller's own). */
    ~timer() { cancel(); }

    /* thread_canceltimer64(3): true if this call took the timer off (its
     * callable destroyed here, never called) or stopped a periodic one;
     * a callback running on another thread is waited for.  A periodic
     * timer's callable goes once no run can start.  Empty afterwards. */
    bool cancel() noexcept
    {
        if (handle_ == 0)
            return false;
        bool taken = thread_canceltimer64(std::exchange(handle_, 0)) == 1;
        if (taken || periodic_)
            destroy_(callable_);
        callable_ = nullptr;
        periodic_ = false;
        return taken;
    }

    /* Moves a pending timer to the first second that starts `delay` from
     * now or later, as a setting would be, keeping its handle; false, and
     * nothing changed, if it is not pending.  thread_resettimer64(3). */
    template <class Rep, class Period>
    bool reset(std::chrono::duration<Rep, Period> delay) noexcept
    {
        if (handle_ == 0)
            return false;
        detail::due_delay due = detail::delay_of(delay);
        if (thread_resettimer64(handle_, due.delay) != 1)
            return false;
        detail::keep_second_meant(handle_, due);
        return true;
    }

    /* Whether the timer is pending: set, and neither run, running nor
     * cancelled (a periodic one: until it is stopped).  It may fall due
     * the moment after. */
    bool pending() const noexcept { return due().has_value(); }

    /* The timer's handle (thread_settimer64(3)), or 0 when empty. */
    std::int64_t handle() const noexcept { return handle_; }

    /* The start of the second the timer is due in, while it is pending,
     * held to what a system_clock::time_point can hold. */
    std::optional<std::chrono::system_clock::time_point> due() const noexcept
    {
        if (handle_ == 0)
            return std::nullopt;
        std::int64_t second = thread_timerdue64(handle_);
        if (second == -1)
            return std::nullopt;
        using std::chrono::seconds;
        using clock = std::chrono::system_clock;
        constexpr std::int64_t latest = std::chrono::floor<seconds>(clock::time_point::max().time_since_epoch()).count();
        constexpr std::int64_t earliest = std::chrono::ceil<seconds>(clock::time_point::min().time_since_epoch()).count();
        return clock::time_point(seconds(std::clamp(second, earliest, latest)));
    }

private:
    /* Owns the setting `handle` made with `callable`; or, if the setting
     * failed, destroys the callable and reports the failure of `call`. */
    template <class C>
    void own_or_fail(std::int64_t handle, C *callable, void (*destroy)(void *), const char *call)
    {
        if (handle >= 0) {
            handle_ = handle;
            callable_ = callable;
            destroy_ = destroy;
            return;
        }
        int error = errno;
        delete callable;
        detail::failed(error, call);
    }

    void swap(timer &other) noexcept
    {
        std::swap(handle_, other.handle_);
        std::swap(callable_, other.callable_);
        std::swap(destroy_, other.destroy_);
        std::swap(periodic_, other.periodic_);
    }

    std::int64_t handle_ = 0;
    void *callable_ = nullptr;          /* ours to destroy only after a cancel that took it */
    void (*destroy_)(void *) = nullptr;
    bool periodic_ = false;             /* then the callable is ours to destroy once stopped */
};

/* A periodic timer that calls fn() every `period`, rounded up to whole
 * seconds (at least 1), from one period ahead, on the grid of
 * thread_setperiodic64(3).  cancel() and the destructor stop it as for a
 * one-shot timer.  Throws as the timer's constructor does. */
template <class Rep, class Period, class F>
timer every(std::chrono::duration<Rep, Period> period, F &&fn)
{
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn &>, "a timer calls fn() with no arguments");
    using std::chrono::seconds;
    bool under_a_second = period < seconds(1);
    detail::due_delay first = under_a_second ? detail::delay_of(seconds(1)) : detail::delay_of(period);
    std::int32_t every_s = under_a_second ? 1
                           : period >= std::chrono::duration<double>(detail::most)
                               ? detail::most
                               : static_cast<std::int32_t>(std::chrono::ceil<seconds>(period).count());
    auto *callable = new detail::repeating<Fn>{Fn(std::forward<F>(fn))};
    std::int64_t handle = thread_setperiodic64(first.delay, every_s, detail::run_repeating<Fn>, callable);
    if (handle >= 0)
        detail::keep_second_meant(handle, first);
    timer t;
    t.own_or_fail(handle, callable, detail::destroy_repeating<Fn>, "thread_setperiodic64");
    t.periodic_ = handle >= 0;
    return t;
}

/* Blocks the calling thread until a timer of duration `d` has rung and
 * at least `d` has passed on the steady clock. */
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> d)
{
    using std::chrono::steady_clock;
    if (d <= d.zero())
        return;
    auto longest = std::chrono::seconds(detail::most);
    auto left = std::chrono::duration<double>(d) < longest ? std::chrono::ceil<steady_clock::duration>(d)
                                                            : steady_clock::duration(longest);
    steady_clock::time_point until = steady_clock::now() + left;
    do {
        detail::wait_for_time_to_turn();
        thread_sleep(detail::delay_of(left).delay);
    } while ((left = until - steady_clock::now()) > left.zero());
}

/* Blocks the calling thread until std::chrono::system_clock has reached
 * `at`, never sooner, at the start of its second or the next: a step of
 * the wall clock moves the wake-up with it.  A time already past, however
 * far, returns at once. */
template <class Duration>
void sleep_until(std::chrono::time_point<std::chrono::system_clock, Duration> at)
{
    while (!detail::reached(at)) {
        sem_t rang;
        sem_init(&rang, 0, 0);
        if (thread_settimerat64(detail::second_at(at), thread_timer_wakeup, &rang) < 0) {
            timespec brief = {0, 100000000};  /* no memory for a timer: look again soon */
            nanosleep(&brief, nullptr);
        } else {
            while (sem_wait(&rang) != 0) {}
        }
        sem_destroy(&rang);
    }
}

/* A time point of any other clock (steady_clock's) means the time until
 * it: sleeps as sleep_for() does until that clock has reached `at`. */
template <class Clock, class Duration>
void sleep_until(std::chrono::time_point<Clock, Duration> at)
{
    while (!detail::reached(at))
        sleep_for(detail::left_until(at));
}

} // namespace wakeq

#endif /* C++17 */
#endif /* WAKEQ_HPP */
