// SPDX-License-Identifier: MIT
// Start-up and the alarm thread's ownership of SIGALRM; fork() has fork_test.cpp.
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

// What a careless thread does: it lets SIGALRM reach it.
void unblock_sigalrm()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void *stray_thread(void *)
{
    pthread_setname_np(pthread_self(), "stray");
    unblock_sigalrm();
    raise(SIGALRM);
    return nullptr;
}

// The library's line goes to standard output, as it always has (a host
// of its own reads it there: tests/hosts/stray_host.c), and a second
// line, which says what to mend, to standard error, which the death-test
// child reads; a daemon that dropped its standard output loses neither.
void run_a_stray_thread(bool stdout_dropped)
{
    if (stdout_dropped)
        (void)!freopen("/dev/null", "w", stdout);
    pthread_t t;
    pthread_create(&t, nullptr, stray_thread, nullptr);
    pthread_join(t, nullptr);
}

const char help_line[] = "libwakeq: SIGALRM reached thread stray\\[[0-9]+\\], which does not block it, and the process "
                         "ends: block SIGALRM in main before any thread or timer \\(wakeq\\(3\\), The signal contract\\)\n";

void *unblocked_calls(void *)
{
    pthread_setname_np(pthread_self(), "careless");
    unblock_sigalrm();
    thread_pendingtimers();
    thread_deletetimer(999);
    return nullptr;
}

} // namespace

TEST(AlarmThreadDeathTest, StraySigalrmEndsTheProcessWithTheLineAndWhatToMend)
{
    EXPECT_EXIT(run_a_stray_thread(false), testing::ExitedWithCode(1), std::string("^") + help_line + "$");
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

