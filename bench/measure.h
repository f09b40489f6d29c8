// SPDX-License-Identifier: MIT
// What the benchmark programs measure with, and the host's half of the
// contract that each does first.
#pragma once

#include <algorithm>
#include <csignal>
#include <ctime>
#include <vector>

// The wall clock, time(NULL)'s scale, in seconds to the nanosecond.
inline double wall_seconds()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The value below which a fraction p of `sorted` lies; 0 when it is empty.
template <class T>
double percentile(const std::vector<T> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[i]);
}

// Only libwakeq's own thread may take SIGALRM: called first in main, before
// any thread starts, so that every thread inherits the mask.
inline void block_sigalrm()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
