// SPDX-License-Identifier: MIT
// Cancelling: the report of what became of a timer, the wait for a callback
// that runs, a cancel or reset from a timer's own callback, handles that
// never name a newer timer, the due lookup, and a sleep on the alarm
// thread.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

#include "support.h"

using wq::Log;

namespace {

void nothing(void *) {}

// What a request-timeout callback works on, freed by the host the moment
// its cancel returns.
// The test's own record of one timer, which outlives the request.
struct Outcome {
    std::atomic<int> ran{0};
    std::atomic<int> busy{0};  // its callback is running
    int cancelled = 0;
};

struct Request {
    Outcome *outcome;
    char scratch[256];
};

// Works on the request for a while, so that cancels land while it runs.
void time_out(void *arg)
{
    auto *r = static_cast<Request *>(arg);
    Outcome *o = r->outcome;
    o->busy = 1;
    o->ran = 1;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
        r->scratch[i % sizeof r->scratch] = static_cast<char>(i);
    o->busy = 0;
}

} // namespace

// How many threads cancel, and how many timers each.
struct Cancellers {
    int threads, per_thread;
};

void PrintTo(const Cancellers &c, std::ostream *os)
{
    *os << c.threads << " threads";
}

class CancelThenFree : public testing::TestWithParam<Cancellers> {};

// The documented recipe, cancel and then free, from several threads at
// random moments: no callback runs on past its cancel's return, and so none
// touches a freed request (the sanitizer builds would stop it); every timer
// either ran or was cancelled with 1, never both and never neither: the
// lock loses and repeats no request, however many threads wait for it.
TEST_P(CancelThenFree, IsSafeAndEveryTimerRanOrWasCancelled)
{
    const int threads = GetParam().threads, per_thread = GetParam().per_thread;
    std::vector<Outcome> outcomes(static_cast<size_t>(threads * per_thread));
    std::atomic<int> returned_while_running{0};
    std::vector<std::thread> hosts;
    for (int h = 0; h < threads; ++h)
        hosts.emplace_back([&, h] {
            std::mt19937 rng(static_cast<unsigned>(h));
            for (int i = h * per_thread; i < (h + 1) * per_thread; ++i) {
                Outcome &o = outcomes[static_cast<size_t>(i)];
                auto *r = new Request{&o, {}};
                int64_t handle = thread_settimer64(rng() % 8 == 0 ? 1 : 0, time_out, r);
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
                o.cancelled = rng() % 2 ? thread_canceltimer64(handle)
                                        : thread_canceltimer(static_cast<int32_t>(handle & 0xffffffff));
                returned_while_running += o.busy.load();
                delete r;
            }
        });
    for (std::thread &h : hosts)
        h.join();
    int both = 0, neither = 0, by_cancel = 0;
    for (const Outcome &o : outcomes) {
        both += o.ran && o.cancelled;
        neither += !o.ran && !o.cancelled;
        by_cancel += o.cancelled;
    }
    EXPECT_EQ(returned_while_running.load(), 0) << "a cancel returned while its callback ran";
    EXPECT_EQ(both, 0);
    EXPECT_EQ(neither, 0);
    EXPECT_GT(by_cancel, 0) << "no cancel came before its callback";
    EXPECT_LT(by_cancel, static_cast<int>(outcomes.size())) << "no cancel met a callback that had begun";
}

INSTANTIATE_TEST_SUITE_P(Cancel, CancelThenFree, testing::Values(Cancellers{4, 1500}, Cancellers{16, 1000}),
                         [](const testing::TestParamInfo<Cancellers> &i) {
                             return std::to_string(i.param.threads) + "_threads";
                         });

// From its own callback a timer is running, not pending: its cancel and
// its reset are 0, at once (on the alarm thread a cancel never waits: the
// running callback can only be the caller's own).  Another pending timer
// the same call does take off or move: 1.
struct OwnCallbackCase {
    const char *name;
    int (*call)(int64_t handle);
    size_t pending_after;  // the other timer: taken off, or moved
};

void PrintTo(const OwnCallbackCase &c, std::ostream *os)
{
    *os << c.name;
}

class FromItsOwnCallback : public testing::TestWithParam<OwnCallbackCase> {};

TEST_P(FromItsOwnCallback, IsZeroAtOnceAnotherPendingIsOne)
{
    static int64_t own, other;
    static int own_result = -1, other_result = -1;
    static double took = -1;
    static int (*call)(int64_t);
    call = GetParam().call;
    sem_t done;
    sem_init(&done, 0, 0);
    struct Callback {
        static void run(void *done)
        {
            double start = wq::steady_seconds();
            own_result = call(own);
            took = wq::steady_seconds() - start;
            other_result = call(other);
            sem_post(static_cast<sem_t *>(done));
        }
    };
    wq::run_on_alarm_thread([&] {
        own = thread_settimer64(0, Callback::run, &done);
        other = thread_settimer64(30, nothing, nullptr);
    });
    while (sem_wait(&done) != 0) {}
    sem_destroy(&done);
    EXPECT_EQ(own_result, 0);
    EXPECT_LT(took, 0.01) << "the call on the alarm thread waited";
    EXPECT_EQ(other_result, 1);
    EXPECT_EQ(thread_pendingtimers(), GetParam().pending_after) << "the own timer was set again, or the other lost";
}

INSTANTIATE_TEST_SUITE_P(Cancel, FromItsOwnCallback, testing::Values(
    OwnCallbackCase{"cancel", thread_canceltimer64, 0},
    OwnCallbackCase{"reset", [](int64_t handle) { return thread_resettimer64(handle, 5); }, 1}),
    [](const testing::TestParamInfo<OwnCallbackCase> &i) { return std::string(i.param.name); });

// Numbers come round again; a handle names one setting only.  Moving the
// counter back makes the next timer take a number a cancelled one had.
TEST(Cancel, StaleHandleNeverTouchesTheNewerTimerWithItsNumber)
{
    int64_t stale = thread_settimer64(60, nothing, nullptr);
    int32_t number = static_cast<int32_t>(stale & 0xffffffff);
    ASSERT_EQ(thread_canceltimer64(stale), 1);
    pthread_mutex_lock(&timer_queue_mutex);
    timer_number = number - 1;
    pthread_mutex_unlock(&timer_queue_mutex);
    int64_t fresh = thread_settimer64(70, nothing, nullptr);
    ASSERT_EQ(static_cast<int32_t>(fresh & 0xffffffff), number);
    ASSERT_NE(fresh, stale);

    EXPECT_EQ(thread_timerdue64(stale), -1);
    EXPECT_EQ(thread_canceltimer64(stale), 0);
    EXPECT_NE(thread_timerdue64(fresh), -1) << "the stale handle touched the newer timer";
    EXPECT_EQ(thread_canceltimer64(fresh), 1);
}

// The same after a true wrap past INT32_MAX.
TEST(Cancel, HandlesDifferAcrossTheWrapPastTheLargestNumber)
{
    pthread_mutex_lock(&timer_queue_mutex);
    timer_number = INT32_MAX - 1;
    pthread_mutex_unlock(&timer_queue_mutex);
    int64_t last = thread_settimer64(60, nothing, nullptr);
    int64_t after = thread_settimer64(60, nothing, nullptr);
    EXPECT_EQ(last & 0xffffffff, INT32_MAX);
    EXPECT_EQ(after & 0xffffffff, 2);
    EXPECT_EQ((after >> 32) - (last >> 32), 1);
}

// The lookup agrees with the exported list, and forgets a timer once it
// is gone.
TEST(Cancel, DueLookupAndCountMatchTheExportedList)
{
    std::vector<int32_t> numbers;
    for (int32_t d : {30, 10, 20, 10})
        numbers.push_back(thread_settimer(d, nothing, nullptr));
    thread_deletetimer(numbers[2]);
    std::vector<wq::Pending> list = wq::pending_timers();
    EXPECT_EQ(thread_pendingtimers(), list.size());
    for (const wq::Pending &p : list)
        EXPECT_EQ(thread_timerdue(p.number), p.expire_time) << p.number;
    EXPECT_EQ(thread_timerdue(numbers[2]), -1);
    EXPECT_EQ(thread_timerdue(999), -1);
    int64_t far = thread_settimer64(INT32_MAX, nothing, nullptr);
    EXPECT_GT(thread_timerdue64(far), int64_t{INT32_MAX}) << "not the true 64-bit second";
}

// A callback that sleeps holds up later timers for that long, and the
// service then goes on: its sleep ends on time, and so does main's.
TEST(Cancel, SleepInACallbackEndsOnTimeAndTheServiceGoesOn)
{
    static time_t slept_from, slept_until;
    struct Sleeper {
        static void run(void *)
        {
            slept_from = time(nullptr);
            thread_sleep(1);
            slept_until = time(nullptr);
        }
    };
    time_t begun = wq::start_of_second();
    thread_settimer(0, Sleeper::run, nullptr);
    double start = wq::steady_seconds();
    thread_sleep(3);
    double took = wq::steady_seconds() - start;
    EXPECT_GE(time(nullptr), begun + 3);
    EXPECT_LE(took, 3 + 1 + wq::scheduling_slack) << "the sleep on the alarm thread held up the service";
    EXPECT_GE(slept_until, slept_from + 1) << "the callback's sleep ended early";
}

// Numbers and handles never handed out answer at once, idle and while a
// callback runs: 0 is what a zeroed request holds, and the idle record of
// the running callback must not match it.
TEST(Cancel, NeverIssuedNumbersAndHandlesAnswerAtOnce)
{
    const int32_t numbers[] = {0, 1, -1, INT32_MIN, INT32_MAX};
    const uint32_t wraps[] = {0, 1, 7, 0xffffffff};
    auto ask_all = [&](const char *when) {
        for (int32_t n : numbers) {
            EXPECT_EQ(thread_canceltimer(n), 0) << n << ", " << when;
            EXPECT_EQ(thread_timerdue(n), -1) << n << ", " << when;
            for (uint32_t w : wraps) {
                auto handle = static_cast<int64_t>(uint64_t{w} << 32 | static_cast<uint32_t>(n));
                EXPECT_EQ(thread_canceltimer64(handle), 0) << n << " wraps " << w << ", " << when;
                EXPECT_EQ(thread_timerdue64(handle), -1) << n << " wraps " << w << ", " << when;
            }
        }
    };
    ask_all("idle");

    static std::atomic<bool> running{false}, asked{false};
    struct Busy {
        static void run(void *)
        {
            running = true;
            double give_up = wq::steady_seconds() + 10;
            while (!asked && wq::steady_seconds() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    thread_settimer(0, Busy::run, nullptr);
    while (!running)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double start = wq::steady_seconds();
    ask_all("while a callback runs");
    asked = true;
    EXPECT_LT(wq::steady_seconds() - start, 1.0) << "a cancel waited for a callback it does not name";
}
