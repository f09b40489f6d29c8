// SPDX-License-Identifier: MIT
// One timer and a sleep, in C++17 with wakeq.hpp.
#include <chrono>
#include <csignal>
#include <cstdio>

#include "wakeq.hpp"

int main()
{
    sigset_t set;  // first: only the library's thread may take SIGALRM
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    using namespace std::chrono_literals;
    wakeq::timer later(1s, [] { std::puts("one second later"); });
    wakeq::sleep_for(2s);
}
