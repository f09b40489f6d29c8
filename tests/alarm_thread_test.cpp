// SPDX-License-Identifier: MIT
// Start-up and the alarm thread's ownership of SIGALRM.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "pxwrap.h"
#include "support.h"

using wq::Log;

TEST(AlarmThread, LoadingCreatesTheEmptyQueue)
{
    ASSERT_NE(timer_queue, nullptr);
    EXPECT_EQ(timer_queue->expire_time, -1);
    EXPECT_EQ(timer_queue->next, nullptr);
    EXPECT_EQ(timer_number, 1);
    EXPECT_FALSE(pthread_equal(_SIGWAIT_TID, pthread_self()));
    EXPECT_EQ(pthread_kill(_SIGWAIT_TID, 0), 0) << "the alarm thread is not alive";
}

// No handler can ever run on the alarm thread: it blocks every signal.
TEST(AlarmThread, BlocksEverySignal)
{
    static sigset_t mask;
    static bool ran_there;
    sem_t done;
    sem_init(&done, 0, 0);
    struct Probe {
        static void run(void *done)
        {
            ran_there = wq::on_alarm_thread();
            pthread_sigmask(SIG_BLOCK, nullptr, &mask);
            sem_post(static_cast<sem_t *>(done));
        }
    };
    thread_settimer(0, Probe::run, &done);
    timespec deadline{time(nullptr) + 5, 0};
    ASSERT_EQ(sem_timedwait(&done, &deadline), 0);
    EXPECT_TRUE(ran_there);
    // The C library keeps the two signals below SIGRTMIN for itself.
    for (int sig = 1; sig <= SIGRTMAX; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || (sig >= 32 && sig < SIGRTMIN))
            continue;
        EXPECT_TRUE(sigismember(&mask, sig)) << "signal " << sig << " is not blocked";
    }
}

// A SIGALRM from anyone, not only the alarm, runs the dispatch.
TEST(AlarmThread, SigalrmFromOutsideRunsDueTimers)
{
    Log log;
    time_t now = wq::start_of_second();
    log.set(1, 1);
    alarm(0);
    ASSERT_FALSE(log.wait_for(1, 1.5)) << "ran without a SIGALRM";
    ASSERT_GE(time(nullptr), now + 1);
    kill(getpid(), SIGALRM);
    ASSERT_TRUE(log.wait_for(1, 1));
    EXPECT_TRUE(log.entries()[0].on_alarm_thread);
}

// Nothing runs and nothing is armed.  The timer that shows the service
// still works afterwards is due at once, so it needs no ring of its own
// and leaves none behind, whatever the instant the test starts at.
TEST(AlarmThread, SigalrmWithEmptyQueueDoesNothing)
{
    kill(getpid(), SIGALRM);
    kill(getpid(), SIGALRM);
    Log log;
    log.set(1, 0);
    ASSERT_TRUE(log.wait_for(1, 3)) << "the service stopped working";
    EXPECT_EQ(wq::alarm_seconds_left(), 0);
}

namespace {

void *stray_thread(void *)
{
    pthread_setname_np(pthread_self(), "stray");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(SIGALRM);
    return nullptr;
}

// The death-test child's standard output goes to its standard error, where
// the test reads it.
void run_a_stray_thread()
{
    dup2(STDERR_FILENO, STDOUT_FILENO);
    pthread_t t;
    pthread_create(&t, nullptr, stray_thread, nullptr);
    pthread_join(t, nullptr);
}

} // namespace

TEST(AlarmThreadDeathTest, StraySigalrmEndsTheProcessWithOneLine)
{
    EXPECT_EXIT(run_a_stray_thread(), testing::ExitedWithCode(1),
                "^Got SIGALRM \\(14\\) in handler for thread stray\\[[0-9]+\\]\\?!\n$");
}

// A child of fork has no alarm thread; the parent's service goes on.  (Nor
// does the child inherit the alarm: fork(2) clears a child's timers.)
TEST(AlarmThread, ForkLeavesTheParentsTimersRinging)
{
    Log log;
    log.set(1, 1);
    log.set(2, 2);
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(log.wait_for(2, 4));
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
}

// fork() waits for the queue's lock, so a child never inherits it held by a
// thread that does not exist there: it can read its copy of the queue.
TEST(AlarmThread, ForkChildCanReadTheQueueWhileTheParentHeldItsLock)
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
        _exit(wq::pending_timers().size() == 1 ? 0 : 1);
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
