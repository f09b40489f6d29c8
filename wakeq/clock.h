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

timespec timespec_of(int64_t ns)
{
    return {static_cast<time_t>(ns / ns_per_s), static_cast<long>(ns % ns_per_s)};
}

} // namespace

#endif /* WAKEQ_CLOCK_H */
