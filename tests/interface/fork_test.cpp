// SPDX-License-Identifier: MIT
// fork(): a child starts with no timer and a free lock, from any thread and
// in a callback, and can use the library; the parent's service goes on.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support.h"

using wq::Log;

// A fork in a callback: the child's forking thread is its alarm thread's
// copy, which carries on its dispatch, so the child's first setting starts
// no second alarm thread (which would dispatch beside it), and the child
// starts with no timer all the same (the parent's would run twice).
TEST(Fork, InACallbackGivesAChildWithNoTimerAndNoSecondAlarmThread)
{
    struct Forker {
        static int in_child()
        {
            if (thread_pendingtimers() != 0 || !wq::pending_timers().empty())
                return 1;
            thread_settimer(100, [](void *) {}, nullptr);
            return pthread_equal(_SIGWAIT_TID, pthread_self()) && thread_pendingtimers() == 1 ? 0 : 2;
        }
        static void run(void *status)
        {
            pid_t child = fork();
            if (child == 0)
                wq::leave(in_child());
            int got = 0;
            waitpid(child, &got, 0);
            *static_cast<int *>(status) = WIFEXITED(got) ? WEXITSTATUS(got) : 128;
        }
    };
    static int status = -1;
    thread_settimer(100, [](void *) {}, nullptr);
    Log log;
    thread_settimer(0, Forker::run, &status);
    log.set(1, 0);
    ASSERT_TRUE(log.wait_for(1, 5));
    EXPECT_EQ(status, 0) << "1: the child had timers; 2: it started a second alarm thread";
}

// A child of fork has no alarm thread; the parent's service goes on.  (Nor
// does the child inherit the alarm: fork(2) clears a child's timers.)
TEST(Fork, LeavesTheParentsTimersRinging)
{
    Log log;
    log.set(1, 1);
    log.set(2, 2);
    pid_t child = fork();
    if (child == 0)
        wq::leave(0);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(log.wait_for(2, 4));
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
}

// fork() waits for the queue's lock, so a child never inherits it held by a
// thread that does not exist there: it can read its queue, which starts
// empty (a child inherits no timer).
TEST(Fork, ChildCanReadTheQueueWhileTheParentHeldItsLock)
{
    thread_settimer(100, [](void *) {}, nullptr);
    sem_t locked;
    sem_init(&locked, 0, 0);
    std::thread holder([&] {
        pthread_mutex_lock(&timer_queue_mutex);
        sem_post(&locked);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pthread_mutex_unlock(&timer_queue_mutex);
    });
    while (sem_wait(&locked) != 0) {}
    pid_t child = fork();
    if (child == 0)
        wq::leave(wq::pending_timers().empty() && thread_pendingtimers() == 0 ? 0 : 1);
    holder.join();
    sem_destroy(&locked);

    int status = 0;
    pid_t ended;
    double deadline = wq::steady_seconds() + 5;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && wq::steady_seconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child hung on the queue's lock";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace {

void count_ran(void *ran)
{
    ++*static_cast<std::atomic<int> *>(ran);
}

void post(void *s)
{
    sem_post(static_cast<sem_t *>(s));
}

// What a child of fork() can do with the library: set a timer due at once
// and see it run, cancel a pending one, and sleep.  Its exit status says
// which failed.
int use_the_library_in_a_child()
{
    sem_t rang;
    sem_init(&rang, 0, 0);
    thread_settimer64(0, post, &rang);
    timespec deadline{time(nullptr) + 5, 0};
    if (sem_timedwait(&rang, &deadline) != 0)
        return 2;
    if (thread_canceltimer64(thread_settimer64(60, post, &rang)) != 1)
        return 3;
    double start = wq::steady_seconds();
    thread_sleep(1);
    return wq::steady_seconds() - start > 2 + wq::scheduling_slack ? 4 : 0;
}

} // namespace

// Forks from several threads, each many times, while others set, delete
// and cancel: the parent's service goes on (every timer it set runs once
// or was taken off), and every child can set, cancel and sleep.
TEST(Fork, FromManyThreadsWhileOthersUseTheQueue)
{
    // Their runtimes are not fork-safe here: ThreadSanitizer will not start a
    // thread in the child of a multithreaded fork, and a child can inherit
    // AddressSanitizer's allocator locked by a thread that is not there.
    if (wq::sanitized)
        GTEST_SKIP() << "the sanitizer's runtime cannot run this child";
    constexpr int forkers = 4, forks_each = 100, users = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> set{0}, taken_off{0}, ran{0}, children_failed{0};
    std::vector<std::thread> threads;
    for (int u = 0; u < users; ++u)
        threads.emplace_back([&] {
            for (int i = 0; !stop; ++i) {
                thread_deletetimer(thread_settimer(100, count_ran, &ran));
                int64_t handle = thread_settimer64(i % 3 - 1, count_ran, &ran);
                ++set;
                if (i % 2)
                    taken_off += thread_canceltimer64(handle);
            }
        });
    std::vector<std::thread> forking;
    for (int f = 0; f < forkers; ++f)
        forking.emplace_back([&] {
            std::vector<pid_t> children;
            for (int i = 0; i < forks_each; ++i) {
                pid_t child = fork();
                if (child == 0)
                    wq::leave(use_the_library_in_a_child());
                children.push_back(child);
            }
            double deadline = wq::steady_seconds() + 15;
            for (pid_t child : children) {
                int status = 0;
                while (waitpid(child, &status, WNOHANG) == 0 && wq::steady_seconds() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (wq::steady_seconds() >= deadline && kill(child, SIGKILL) == 0)
                    waitpid(child, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ++children_failed;
                    fprintf(stderr, "child: %s %d (exit 2: its timer never ran, 3: no cancel, 4: a long sleep)\n",
                            WIFEXITED(status) ? "exit" : "signal", WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
                }
            }
        });
    for (std::thread &t : forking)
        t.join();
    stop = true;
    for (std::thread &t : threads)
        t.join();
    double deadline = wq::steady_seconds() + 3;
    while (ran + taken_off < set && wq::steady_seconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(children_failed.load(), 0);
    EXPECT_EQ(ran + taken_off, set.load()) << "a parent's timer was lost or ran twice";
    EXPECT_EQ(thread_pendingtimers(), 0u);
}
