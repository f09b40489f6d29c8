// SPDX-License-Identifier: MIT
// The README's example, in C++.
#include <csignal>
#include <cstdio>

#include "wakeq.h"

int main()
{
    sigset_t set;  // first: only the library's thread may take SIGALRM
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    static char what[] = "one second later";
    thread_settimer(1, [](void *w) { std::puts(static_cast<const char *>(w)); }, what);
    thread_sleep(2);
}
