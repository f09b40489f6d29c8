// SPDX-License-Identifier: MIT
/*
 * The memory budget of one pending timer, shared by the library and the
 * benchmark's floor.  Private: installed with nothing.
 */
#ifndef WAKEQ_RECORD_BUDGET_H
#define WAKEQ_RECORD_BUDGET_H

#include <cstddef>

/* The most that glibc's malloc serves from a 96-byte chunk on a 64-bit
 * machine: 8 bytes of header, chunks in 16-byte steps. */
constexpr size_t timer_record_budget = 88;

#endif /* WAKEQ_RECORD_BUDGET_H */
