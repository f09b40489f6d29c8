// SPDX-License-Identifier: MIT
/*
 * The clocks, read one way: private to wakeq.cpp, installed with nothing.
 *
 * time(NULL) decides when a timer is due (ring.h); CLOCK_REALTIME aims the
 * ring at a second's start; CLOCK_MONOTONIC, which no step moves, bounds a
 * sleep and times the lock's deadline and its gate.  Each is read here, in nanoseconds.
 */
#ifndef WAKEQ_CLOCK_H
#define WAKEQ_CLOCK_H

#include <cstdint>
#include <ctime>

namespace {

constexpr int64_t ns_per_s = 1000000000;
constexpr int64_t ns_per_ms = 1000000;

int64_t clock_ns(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * ns_per_s + now.tv_nsec;
}

/* The first instant of second `second`, in nanoseconds, and the seconds
 * from `earlier` to `later`, each held to what 64 bits hold: a second set
 * with thread_settimerat64() may be any. */
int64_t ns_of_second(int64_t second)
{
    int64_t ns;
    if (__builtin_mul_overflow(second, ns_per_s, &ns))
        return second < 0 ? INT64_MIN : INT64_MAX;
    return ns;
}

int64_t seconds_between(int64_t later, int64_t earlier)
{
    int64_t d;
    if (__builtin_sub_overflow(later, earlier, &d))
        return later < earlier ? INT64_MIN : INT64_MAX;
    return d;
}

timespec timespec_of(int64_t ns)
{
    return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

} // namespace

#endif /* WAKEQ_CLOCK_H */
