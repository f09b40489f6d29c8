// SPDX-License-Identifier: MIT
// Start-up and the alarm thread's ownership of SIGALRM.
#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// No handler of an asynchronous signal can run on the alarm thread: it
// blocks every signal but the four a fault in a callback raises there.
TEST(AlarmThread, BlocksEverySignalButTheFaults)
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
        bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
        EXPECT_EQ(sigismember(&mask, sig), !fault) << "signal " << sig;
    }
}

// A fault in a callback reaches the host's own handler (a crash reporter),
// rather than ending the process past it.
TEST(AlarmThreadDeathTest, FaultInACallbackRunsTheHostsHandler)
{
    struct Crash {
        static void report(int sig)
        {
            const char line[] = "host's handler\n";
            (void)!write(STDERR_FILENO, line, sizeof line - 1);
            wq::leave(sig == SIGSEGV ? 42 : 43);
        }
        static void fault(void *page)
        {
            *static_cast<volatile int *>(page) = 1;
        }
    };
    EXPECT_EXIT(
        {
            struct sigaction action = {};
            action.sa_handler = Crash::report;
            sigaction(SIGSEGV, &action, nullptr);
            void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            thread_settimer(0, Crash::fault, page);
            thread_sleep(5);
            wq::leave(1);
        },
        testing::ExitedWithCode(42), "host's handler");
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

// The library's line goes to standard output, as it always has, and a
// second line, which says what to mend, to standard error: the death-test
// child reads stderr, so the one case sends stdout there too and the other
// drops it, as a daemon does.
void run_a_stray_thread(bool stdout_dropped)
{
    if (stdout_dropped)
        (void)!freopen("/dev/null", "w", stdout);
    else
        dup2(STDERR_FILENO, STDOUT_FILENO);
    pthread_t t;
    pthread_create(&t, nullptr, stray_thread, nullptr);
    pthread_join(t, nullptr);
}

const char help_line[] = "libwakeq: SIGALRM reached thread stray\\[[0-9]+\\], which does not block it, and the process "
                         "ends: block SIGALRM in main before any thread or timer \\(wakeq\\(3\\), The signal contract\\)\n";

void *unblocked_calls(void *)
{
    pthread_setname_np(pthread_self(), "careless");
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    thread_pendingtimers();
    thread_deletetimer(999);
    return nullptr;
}

} // namespace

TEST(AlarmThreadDeathTest, StraySigalrmEndsTheProcessWithTheLineAndWhatToMend)
{
    EXPECT_EXIT(run_a_stray_thread(false), testing::ExitedWithCode(1),
                std::string("^Got SIGALRM \\(14\\) in handler for thread stray\\[[0-9]+\\]\\?!\n") + help_line + "$");
    EXPECT_EXIT(run_a_stray_thread(true), testing::ExitedWithCode(1), std::string("^") + help_line + "$");
}

// A host thread that calls the library with SIGALRM unblocked is told at
// its first call, once in the process, before any ring can reach it.
TEST(AlarmThreadDeathTest, AThreadWithSigalrmUnblockedIsToldOnce)
{
    EXPECT_EXIT(
        {
            thread_pendingtimers();  // this thread blocks it: nothing said
            for (int i = 0; i < 2; ++i) {
                pthread_t t;
                pthread_create(&t, nullptr, unblocked_calls, nullptr);
                pthread_join(t, nullptr);
            }
            wq::leave(0);
        },
        testing::ExitedWithCode(0),
        "^libwakeq: thread careless\\[[0-9]+\\] calls the library with SIGALRM unblocked, where a SIGALRM would end the "
        "process: block SIGALRM in main before any thread or timer \\(wakeq\\(3\\), The signal contract\\)\n$");
}

// The handler is exported, and a host may call it with any number: the
// line carries it whole, sign and all.
TEST(AlarmThreadDeathTest, HandlerWritesANegativeNumberWhole)
{
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            UnusedSigHandler(-2147483647 - 1);
        },
        testing::ExitedWithCode(1), "^Got SIGALRM \\(-2147483648\\) in handler for thread ");
}

// A fork in a callback: the child's forking thread is its alarm thread's
// copy, which carries on its dispatch, so the child's first setting starts
// no second alarm thread (which would dispatch beside it), and the child
// starts with no timer all the same (the parent's would run twice).
TEST(AlarmThread, ForkInACallbackGivesAChildWithNoTimerAndNoSecondAlarmThread)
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
TEST(AlarmThread, ForkLeavesTheParentsTimersRinging)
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
TEST(AlarmThread, ForksFromManyThreadsWhileOthersUseTheQueue)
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
