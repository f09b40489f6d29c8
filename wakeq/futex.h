// SPDX-License-Identifier: MIT
/*
 * The futex call, the one way this library sleeps on a word and wakes its
 * sleepers: private to libwakeq, installed with nothing.  Every word is
 * private to the process, and every call goes through syscall(), where a
 * test host can see it.
 */
#ifndef WAKEQ_FUTEX_H
#define WAKEQ_FUTEX_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

/* FUTEX_WAIT: sleeps while *word holds `value`, for `timeout` at most
 * (null: without end); FUTEX_WAKE: wakes `value` sleepers at most. */
long futex(std::atomic<uint32_t> *word, int op, uint32_t value, const timespec *timeout = nullptr)
{
    return syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

} // namespace

#endif /* WAKEQ_FUTEX_H */
