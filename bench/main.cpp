// SPDX-License-Identifier: MIT
// libwakeq against its peers, in one process, side by side.  Each family
// is a file of its own, which registers its rows:
//
//   costs.cpp        set+delete, set alone and delete alone at 1 to
//                    10,000,000 pending, with random delays over an hour,
//                    one shared delay, and delays over two hours starting
//                    28 hours ahead; cancel by handle; delete with numbers
//                    spaced 2 and 1,024 apart; the slowest single setting
//                    during a fill; heap bytes per pending timer
//   reset.cpp        moving a pending timer to a new delay, against a
//                    cancel and a new setting
//   dispatch.cpp     timers due together, callbacks per second; and
//                    thread_settimer's latency during a dispatch
//   lateness.cpp     one timer at a time, and how late time() turns; a
//                    crowd of 0, 8 and 64 setters while timers and sleeps
//                    fall due
//   contention.cpp   1, 2, 4, 8, 16 threads doing set+delete on one queue
//   open_loop.cpp    threads starting a pair at planned instants below
//                    saturation: each pair's wait from its planned start
//
// Peers (systems.h): libevent with pthreads locking (event_new+add+del+
// free, which allocates as libwakeq does; add+del of events allocated
// beforehand; a common timeout for the shared delay), libuv
// (single-threaded, handles owned by the caller), POSIX timers (as many as
// the kernel allows), and a floor of what no design of this contract can
// avoid: malloc/free of a record, a read of time(), and two mutex round
// trips per set and delete.  bench/run.sh runs it and writes
// docs/benchmark.md.
#include <event2/thread.h>

#include "systems.h"

int main(int argc, char **argv)
{
    block_sigalrm();
    evthread_use_pthreads();

    bench::add_costs();
    bench::add_reset();
    bench::add_dispatch();
    bench::add_lateness_and_crowd();
    bench::add_contention();
    bench::add_open_loop();
    bench::add_fill_and_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
