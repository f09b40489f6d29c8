// SPDX-License-Identifier: MIT
// Moving a pending timer to a new delay, at 100 to 10,000,000 pending:
// libwakeq's reset against its cancel and a new setting, and the peers'
// own moves (event_add on a pending event, uv_timer_start on an active
// timer).
#include "systems.h"

namespace bench {
namespace {

// Pending timers moved to a new due second, one after another.
template <class System>
void bm_reset(benchmark::State &state, size_t n)
{
    Filled<System> f(n, Pattern::random);
    size_t next = 0;
    for (auto _ : state) {
        f.sys.reset(f.pending[next], f.delays.next());
        next = next + 1 == n ? 0 : next + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

template <class System>
void add_reset(int64_t n)
{
    benchmark::RegisterBenchmark(name_of("reset", "random", n, System::name).c_str(), bm_reset<System>,
                                 static_cast<size_t>(n));
}

} // namespace

void add_reset()
{
    for (int64_t n : {100, 1000000, 10000000}) {
        add_reset<Wakeq>(n);
        add_reset<WakeqCancel>(n);
        add_reset<LibeventHeap>(n);
        add_reset<Libuv>(n);
    }
}

} // namespace bench
