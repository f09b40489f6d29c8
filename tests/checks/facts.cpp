// SPDX-License-Identifier: MIT
// The constants that the pages state, as the library is built with them,
// for tests/checks/facts.sh to hold against the pages: one per line, a name and
// the value in the unit the pages use.
#include <cstdio>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#include "gate.h"
#include "record_budget.h"
#include "ring.h"
#pragma GCC diagnostic pop

int main()
{
    std::printf("rearm_ms %g\n", static_cast<double>(poll_ns) / 1e6);
    std::printf("step_s %g\n", static_cast<double>(step_ns) / 1e9);
    std::printf("ahead_s %g\n", static_cast<double>(max_ahead_ns) / 1e9);
    std::printf("skip_ms %u\n", skip_after_ms);
    std::printf("record_bytes %zu\n", timer_record_budget);
}
