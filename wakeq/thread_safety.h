// SPDX-License-Identifier: MIT
/*
 * Lock contracts and constant initialization, which the compiler checks:
 * private to libwakeq, installed with nothing.  Under clang (-Wthread-safety) these are its thread-safety
 * attributes, and a function that touches state GUARDED_BY the queue's
 * lock without REQUIRES(queue_lock), or without holding it, does not
 * build; under gcc they expand to nothing.
 *
 * queue_lock stands for timer_queue_mutex, which stays the plain
 * pthread_mutex_t a host takes.  The library takes and releases it through
 * queue_guard (queue_guard.h), which tells the compiler so, and in the
 * fork handlers (queue_lock.h), which say so themselves.
 */
#ifndef WAKEQ_THREAD_SAFETY_H
#define WAKEQ_THREAD_SAFETY_H

#ifdef __clang__
#define WAKEQ_TSA(x) __attribute__((x))
#else
#define WAKEQ_TSA(x)
#endif

#define CAPABILITY(name) WAKEQ_TSA(capability(name))
#define SCOPED_CAPABILITY WAKEQ_TSA(scoped_lockable)
#define GUARDED_BY(cap) WAKEQ_TSA(guarded_by(cap))
#define REQUIRES(...) WAKEQ_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) WAKEQ_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) WAKEQ_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS WAKEQ_TSA(no_thread_safety_analysis)

/* On a variable of the module's state: under clang, a dynamic initializer
 * of it does not build.  The alarm thread starts from a load-time
 * constructor, which may run before the file's dynamic initialization. */
#ifdef __clang__
#define CONSTANT_INIT [[clang::require_constant_initialization]]
#else
#define CONSTANT_INIT
#endif

namespace {

struct CAPABILITY("mutex") queue_capability {};

/* timer_queue_mutex, as clang sees it (gcc sees nothing use it). */
[[maybe_unused]] queue_capability queue_lock;

} // namespace

#endif /* WAKEQ_THREAD_SAFETY_H */
