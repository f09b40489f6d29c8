// SPDX-License-Identifier: MIT
// A pending cancel acts in no call of the library, nor in its fork
// handlers: a thread with one that waits for the queue's lock gets its
// call's result, and leaves nothing behind.  Each case holds
// timer_queue_mutex, as a host may to read the list, while the threads
// call, so that each must wait for it.
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"

namespace {

void never(void *) {}

// A thread that calls `call` with a cancel pending, and records that the
// call returned before the cancel acts at pthread_testcancel().
struct CancelledCaller {
    std::function<void()> call;
    std::atomic<bool> armed{false}, entered{false}, returned{false};
    std::atomic<pid_t> tid{0};
    pthread_t thread{};

    static void *run(void *self_)
    {
        auto *self = static_cast<CancelledCaller *>(self_);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        self->tid = static_cast<pid_t>(syscall(SYS_gettid));
        while (!self->armed.load())
            std::this_thread::yield();
        // The cancel is pending now, and acts at the first cancellation point.
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        self->entered = true;
        self->call();
        self->returned = true;
        pthread_testcancel();
        return nullptr;
    }
    void start()
    {
        ASSERT_EQ(pthread_create(&thread, nullptr, run, this), 0);
        ASSERT_EQ(pthread_cancel(thread), 0);
        armed = true;
    }
    // Whether the thread ended by its cancel, after its call returned.
    bool cancelled_after_the_call()
    {
        void *result = nullptr;
        pthread_join(thread, &result);
        return result == PTHREAD_CANCELED && returned.load();
    }
};

// Whether thread `tid` of this process sleeps in a futex call, as a
// waiter for the lock does.
bool asleep_in_a_futex(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

// Until every caller sleeps in the lock the test holds.
void wait_until_inside(std::vector<std::unique_ptr<CancelledCaller>> &callers)
{
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (auto &c : callers) {
        while (!c->entered.load() || !asleep_in_a_futex(c->tid.load())) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "a caller never waited for the lock";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

} // namespace

// fork() runs the library's handlers, whose prepare handler takes the lock.
// A cancel that acted there would leave the process's own fork lock held,
// and the next fork() anywhere in the process would wait for ever.
TEST(PendingCancel, ForkWaitingForTheLockMakesItsChildAndReturns)
{
    std::atomic<pid_t> child{-1};
    std::vector<std::unique_ptr<CancelledCaller>> callers;
    callers.push_back(std::make_unique<CancelledCaller>());
    callers[0]->call = [&] {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        child = pid;
    };
    pthread_mutex_lock(&timer_queue_mutex);
    callers[0]->start();
    wait_until_inside(callers);
    ASSERT_FALSE(callers[0]->returned.load()) << "fork() went by the lock it holds";
    pthread_mutex_unlock(&timer_queue_mutex);

    ASSERT_TRUE(callers[0]->cancelled_after_the_call()) << "the cancel acted inside fork()";
    ASSERT_GT(child.load(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.load(), &status, 0), child.load());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    pid_t again = fork();
    if (again == 0)
        _exit(0);
    ASSERT_GT(again, 0);
    ASSERT_EQ(waitpid(again, &status, 0), again);
}

// Every entry point that takes the lock, called by threads with a cancel
// pending while the lock is held: each call returns with its result, and
// the timers they set are all there, so no record was left behind.
TEST(PendingCancel, EveryCallWaitingForTheLockReturns)
{
    constexpr int rounds = 25;
    int64_t kept = thread_settimer64(1000, never, nullptr);
    std::vector<std::atomic<int64_t>> set(2 * rounds);
    std::vector<std::unique_ptr<CancelledCaller>> callers;
    for (int i = 0; i < rounds; ++i) {
        const std::function<void()> calls[] = {
            [&set, i] { set[static_cast<size_t>(i)] = thread_settimer64(1000, never, nullptr); },
            [&set, i] { set[static_cast<size_t>(rounds + i)] = thread_settimer(1000, never, nullptr); },
            [kept] { thread_resettimer64(kept, 2000); },
            [kept] { thread_timerdue64(kept); },
            [] { thread_deletetimer(-1); },
            [] { thread_canceltimer64(-1); },
            [] { thread_pendingtimers(); },
            [] { thread_timer_setalarm(); },
        };
        for (const auto &call : calls) {
            callers.push_back(std::make_unique<CancelledCaller>());
            callers.back()->call = call;
        }
    }
    pthread_mutex_lock(&timer_queue_mutex);
    for (auto &c : callers)
        c->start();
    wait_until_inside(callers);
    pthread_mutex_unlock(&timer_queue_mutex);

    for (auto &c : callers)
        EXPECT_TRUE(c->cancelled_after_the_call());
    for (auto &s : set)
        ASSERT_GT(s.load(), 0);
    EXPECT_EQ(thread_pendingtimers(), size_t{rounds} * 2 + 1);
    for (auto &s : set)
        EXPECT_EQ(thread_canceltimer64(s.load()), 1);
    EXPECT_EQ(thread_canceltimer64(kept), 1);
    EXPECT_EQ(thread_pendingtimers(), 0u);
}
