// SPDX-License-Identifier: MIT
/*
 * The coverage build's counts: private to wakeq.cpp, installed with
 * nothing.  Every way the library ends the process itself goes through
 * write_coverage_counts() first; in any other build it does nothing.
 */
#ifndef WAKEQ_COVERAGE_COUNTS_H
#define WAKEQ_COVERAGE_COUNTS_H

namespace {

#ifndef WAKEQ_COVERAGE
#define WAKEQ_COVERAGE 0
#endif
/* The coverage build writes its counts as the process exits, which
 * neither _exit() nor an exit() inside the library's start-up lets it do. */
extern "C" void __gcov_dump(void) __attribute__((weak));

void write_coverage_counts()
{
    if (WAKEQ_COVERAGE && __gcov_dump)  // GCOVR_EXCL_BR_LINE: the coverage build always has it
        __gcov_dump();
}

} // namespace

#endif /* WAKEQ_COVERAGE_COUNTS_H */
