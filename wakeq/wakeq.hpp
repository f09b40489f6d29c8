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
 * Durations are rounded up to whole seconds, so a timer never runs early:
 * 1500 ms is 2 s, and 1 ns is 1 s.  Zero and negative durations are due at
 * once.
 */
#ifndef WAKEQ_HPP
#define WAKEQ_HPP

#include "wakeq.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace wakeq {

namespace detail {

/* Whole seconds, rounded up and held to the C interface's 32 bits. */
template <class Rep, class Period>
std::int32_t seconds_of(std::chrono::duration<Rep, Period> d)
{
    using std::chrono::seconds;
    if (d >= std::chrono::duration<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (d <= std::chrono::duration<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(std::chrono::ceil<seconds>(d).count());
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

} // namespace detail

/* A one-shot timer that calls fn() once, on the alarm thread, when it is
 * due; owned by this object, which cancels it when it goes.
 *
 * The callable lives at a stable address on the heap (moving the timer
 * does not move it), and is destroyed exactly once: on the alarm thread
 * after it ran, or by cancel() (or the destructor) on the thread that
 * took the timer off.  Any thread may use a timer object, but one object
 * from one thread at a time, as for any standard type. */
class timer {
public:
    /* An empty timer: nothing pending, handle() 0. */
    timer() noexcept = default;

    /* Sets a timer due `delay` from now (rounded up to whole seconds)
     * that calls fn() once.  Throws std::system_error with the errno of
     * thread_settimer64() on failure (ENOMEM), and std::bad_alloc if the
     * callable cannot be stored. */
    template <class Rep, class Period, class F>
    timer(std::chrono::duration<Rep, Period> delay, F &&fn)
    {
        using Fn = std::decay_t<F>;
        static_assert(std::is_invocable_v<Fn &>, "a timer calls fn() with no arguments");
        Fn *callable = new Fn(std::forward<F>(fn));
        std::int64_t handle = thread_settimer64(detail::seconds_of(delay), detail::run_then_destroy<Fn>, callable);
        if (handle < 0) {
            int error = errno;
            delete callable;
            throw std::system_error(error, std::generic_category(), "thread_settimer64");
        }
        handle_ = handle;
        callable_ = callable;
        destroy_ = detail::destroy<Fn>;
    }

    timer(const timer &) = delete;
    timer &operator=(const timer &) = delete;

    timer(timer &&other) noexcept
        : handle_(std::exchange(other.handle_, 0)),
          callable_(std::exchange(other.callable_, nullptr)),
          destroy_(std::exchange(other.destroy_, nullptr))
    {
    }

    timer &operator=(timer &&other) noexcept
    {
        if (this != &other) {
            cancel();
            handle_ = std::exchange(other.handle_, 0);
            callable_ = std::exchange(other.callable_, nullptr);
            destroy_ = std::exchange(other.destroy_, nullptr);
        }
        return *this;
    }

    /* Cancels, as cancel() does: if the callback is running on another
     * thread, waits for it to return (but never on the alarm thread, where
     * the running callback can only be the caller's own). */
    ~timer() { cancel(); }

    /* Takes the timer off if it is pending (true: the callable is destroyed
     * here and never called); otherwise, if its callback is running on
     * another thread, waits for it to return (false).  The object is empty
     * afterwards.  thread_canceltimer64(3). */
    bool cancel() noexcept
    {
        if (handle_ == 0)
            return false;
        bool taken = thread_canceltimer64(std::exchange(handle_, 0)) == 1;
        if (taken)
            destroy_(callable_);
        callable_ = nullptr;
        return taken;
    }

    /* Moves a pending timer to `delay` from now (rounded up), keeping its
     * handle; false, and nothing changed, if it is not pending.
     * thread_resettimer64(3). */
    template <class Rep, class Period>
    bool reset(std::chrono::duration<Rep, Period> delay) noexcept
    {
        return handle_ != 0 && thread_resettimer64(handle_, detail::seconds_of(delay)) == 1;
    }

    /* Whether the timer is pending: set, and neither run, running nor
     * cancelled.  It may fall due the moment after. */
    bool pending() const noexcept { return due().has_value(); }

    /* The timer's handle (thread_settimer64(3)), or 0 when empty. */
    std::int64_t handle() const noexcept { return handle_; }

    /* The start of the second the timer is due in, while it is pending. */
    std::optional<std::chrono::system_clock::time_point> due() const noexcept
    {
        if (handle_ == 0)
            return std::nullopt;
        std::int64_t second = thread_timerdue64(handle_);
        if (second == -1)
            return std::nullopt;
        return std::chrono::system_clock::time_point(std::chrono::seconds(second));
    }

private:
    std::int64_t handle_ = 0;
    void *callable_ = nullptr;          /* ours to destroy only after a cancel that took it */
    void (*destroy_)(void *) = nullptr;
};

/* Blocks the calling thread for `d`, rounded up to whole seconds, as
 * thread_sleep(3) does. */
template <class Rep, class Period>
void sleep_for(std::chrono::duration<Rep, Period> d)
{
    thread_sleep(detail::seconds_of(d));
}

} // namespace wakeq

#endif /* WAKEQ_HPP */
