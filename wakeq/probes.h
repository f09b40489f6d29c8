// SPDX-License-Identifier: MIT
/*
 * Tracing probes (USDT): private to wakeq.cpp, installed with nothing.
 *
 * Each probe is one nop and a note in the library, for perf, bpftrace or
 * SystemTap to attach to; unused, it costs that nop.  Provider "wakeq":
 *
 *     set(number, due, delay)          a timer was set
 *     cancel(number, pending)          a cancel or deletion; pending: 1 if it took one off
 *     callback_start(number, late)     a callback begins; late: time(NULL) - due, whole seconds
 *     callback_end(number)             it has returned
 *     arm(ns)                          the alarm was armed to ring in ns
 *     kick()                           the alarm thread was sent SIGALRM instead
 *     stray(signo)                     a signal reached a thread that should block it
 *
 * docs/tracing.md shows one-liners.  Where <sys/sdt.h> is missing the
 * probes compile to nothing.
 */
#ifndef WAKEQ_PROBES_H
#define WAKEQ_PROBES_H

#if __has_include(<sys/sdt.h>)
#define SDT_USE_VARIADIC 1
#include <sys/sdt.h>
#define WAKEQ_PROBE(...) STAP_PROBEV(wakeq, __VA_ARGS__)
#else
#define WAKEQ_PROBE(...) do {} while (0)
#endif

#endif /* WAKEQ_PROBES_H */
