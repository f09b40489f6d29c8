// SPDX-License-Identifier: MIT
/*
 * The threads that leave SIGALRM unblocked, named before a ring can reach
 * them: private to wakeq.cpp, installed with nothing.
 *
 * A host thread that never calls the library is never seen by the check
 * of a thread's first call; a SIGALRM that reaches it ends the process,
 * and only under load, when the alarm thread is busy as the ring comes.
 * So each time the library arms the alarm, after the lock is let go, it
 * counts the process's threads (the links of /proc/self/task), and when
 * their number has changed since it last looked, reads each thread's
 * blocked signals (SigBlk in /proc/self/task/TID/status) and names on
 * standard error, once, each thread that leaves SIGALRM unblocked, by its
 * id and name; a thread that blocks every signal may be one that has not
 * yet run, and is looked at again at the next arming.  The alarm thread, which unblocks SIGALRM as it waits for
 * it, is not one.  Without /proc nothing is read, and the first-call
 * check alone names a thread.
 */
#ifndef WAKEQ_CARELESS_THREADS_H
#define WAKEQ_CARELESS_THREADS_H

#include "race_checkers.h"
#include "standard_fds.h"
#include "thread_safety.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

/* Written by the thread that looks, which the flag `looking` makes one at
 * a time; `armed` by whoever arms the alarm, under the queue's lock. */
struct careless_state {
    std::atomic<bool> armed{false};
    std::atomic_flag looking = ATOMIC_FLAG_INIT;
    std::atomic<pid_t> alarm_tid{0};
    nlink_t threads_seen = 0;
    pid_t named[64] = {};
    unsigned named_count = 0;
};
CONSTANT_INIT careless_state careless;

/* The alarm thread, as it starts. */
void note_alarm_thread_tid()
{
    careless.alarm_tid.store(gettid(), std::memory_order_relaxed);
}

/* The ring was armed: the thread that lets go of the lock looks. */
void careless_look_wanted()
{
    careless.armed.store(true, std::memory_order_relaxed);
}

bool named_before(pid_t tid)
{
    for (unsigned i = 0; i < careless.named_count; ++i)
        if (careless.named[i] == tid)
            return true;
    return false;
}

/* What thread `tid`'s status says of SIGALRM, and its name in `name`. */
enum class sigalrm_mask { unblocked, blocked, every_signal };

sigalrm_mask mask_of(pid_t tid, char *name, size_t name_size)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(tid));
    FILE *status = fopen(path, "re");
    if (!status)                       // GCOVR_EXCL_BR_LINE: a race
        return sigalrm_mask::blocked;  // GCOVR_EXCL_LINE: a thread that ended as the look went by
    char line[256];
    sigalrm_mask mask = sigalrm_mask::blocked;
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "Name:\t", 6) == 0) {
            snprintf(name, name_size, "%.*s", static_cast<int>(strcspn(line + 6, "\n")), line + 6);
        } else if (strncmp(line, "SigBlk:\t", 8) == 0) {
            unsigned long long blocked = strtoull(line + 8, nullptr, 16);
            unsigned long long unblockable = 1ULL << (SIGKILL - 1) | 1ULL << (SIGSTOP - 1);
            if (!(blocked & (1ULL << (SIGALRM - 1))))
                mask = sigalrm_mask::unblocked;
            else if ((blocked | unblockable) == ~0ULL)
                mask = sigalrm_mask::every_signal;
        }
    }
    fclose(status);
    return mask;
}

/* Names the careless threads; says whether one blocked every signal, as
 * a thread that pthread_create() made and that has not yet run does
 * before it takes the mask it was made with, so that the next arming
 * looks again. */
bool name_careless_threads()
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;  // GCOVR_EXCL_LINE: /proc is mounted wherever the suite runs
    bool unsettled = false;
    while (dirent *task = readdir(tasks)) {
        pid_t tid = static_cast<pid_t>(atoi(task->d_name));
        char name[64] = "?";
        if (tid <= 0 || tid == careless.alarm_tid.load(std::memory_order_relaxed) || named_before(tid))
            continue;
        sigalrm_mask mask = mask_of(tid, name, sizeof name);
        unsettled |= mask == sigalrm_mask::every_signal;
        if (mask != sigalrm_mask::unblocked)
            continue;
        if (careless.named_count < sizeof careless.named / sizeof careless.named[0])
            careless.named[careless.named_count++] = tid;
        if (still_as_loaded(STDERR_FILENO))
            fprintf(stderr,
                    "libwakeq: thread %s[%d] leaves SIGALRM unblocked, where a SIGALRM would end the process:"
                    " block SIGALRM in main before any thread or timer (wakeq(3), The signal contract)\n",
                    name, static_cast<int>(tid));
    }
    closedir(tasks);
    return unsettled;
}

/* After the lock is let go: if the alarm was armed, and the number of
 * threads changed since the last look, names the careless ones. */
void look_for_careless_threads()
{
    if (!careless.armed.load(std::memory_order_relaxed) || careless.looking.test_and_set(std::memory_order_acquire))
        return;
    careless.armed.store(false, std::memory_order_relaxed);
    struct stat tasks;
    if (stat("/proc/self/task", &tasks) == 0 && tasks.st_nlink != careless.threads_seen) {
        careless.threads_seen = tasks.st_nlink;
        if (name_careless_threads())
            careless.threads_seen = 0;
    }
    careless.looking.clear(std::memory_order_release);
}

/* At start-up: the race checkers know neither the atomics nor the flag
 * that makes one thread at a time look. */
void careless_explain_to_race_checkers()
{
    VALGRIND_HG_DISABLE_CHECKING(&careless, sizeof careless);
    DRD_IGNORE_VAR(careless);
}

/* In a child of fork(): one thread, none named yet. */
void careless_forget()
{
    careless.threads_seen = 0;
    careless.named_count = 0;
}

} // namespace

#endif /* WAKEQ_CARELESS_THREADS_H */
