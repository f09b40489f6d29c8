// SPDX-License-Identifier: MIT
/*
 * Tracing probes (USDT): private to wakeq.cpp, installed with nothing.
 *
 * Each probe is one nop and a note in the library, for perf, bpftrace or
 * SystemTap to attach to; unused, it costs that nop.  Provider "wakeq":
 *
 *     set(number, due, delay)          a timer was set
 *     cancel(number, pending)          a cancel or deletion; pending: 1 if it took one off
 *     reset(number, due, pending)      a reset; pending: 1 if it moved one, to second due
 *     callback_start(number, late)     a callback begins; late: time(NULL) - due, whole seconds
 *     callback_end(number)             it has returned
 *     arm(ns)                          the alarm was armed to ring in ns
 *     kick(due)                        the alarm thread was sent SIGALRM instead, for second due
 *     stray(signo)                     a signal reached a thread that should block it
 *
 * docs/tracing.md shows one-liners.  Built without them (WAKEQ_PROBES,
 * which the build sets), the probes compile to nothing but the use of
 * their arguments.
 */
#ifndef WAKEQ_PROBES_H
#define WAKEQ_PROBES_H

#if WAKEQ_PROBES
#define SDT_USE_VARIADIC 1
#include <sys/sdt.h>
/* sdt.h's own macros pass an empty `...` on, which clang lays at the
 * probe's door (a GNU extension in C++17); gcc says nothing. */
#ifdef __clang__
#pragma clang diagnostic ignored "-Wgnu-zero-variadic-macro-arguments"
#endif
#define WAKEQ_PROBE(name, ...) STAP_PROBEV(wakeq, name, __VA_ARGS__)
#else
template <class... Args>
inline void wakeq_probe_unused(const Args &...) {}
#define WAKEQ_PROBE(name, ...) wakeq_probe_unused(__VA_ARGS__)
#endif

#endif /* WAKEQ_PROBES_H */
