// SPDX-License-Identifier: MIT
// Many threads setting, deleting and sleeping at once; every timer is
// checked against the test's own record of it once all have rung or been
// deleted.  It runs twice: once on the library's own alarm alone, where a
// ring that the settings keep pushing back shows as late timers, and once
// with SIGALRM arriving from outside all the time, which runs the dispatch
// at any moment.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <unistd.h>

#include "support.h"

namespace {

constexpr int setters = 8;
constexpr int sleepers = 3;
constexpr double run_seconds = 6;
constexpr size_t capacity = 1 << 18;

// The test's record of one thread_settimer() call.
struct Timer {
    std::atomic<int32_t> number{0};
    int setter = -1;            // -1: set by a callback
    int delay = 0;
    bool spawns = false;        // its callback sets and deletes timers too
    time_t lo = 0, hi = 0;      // the library's due second lies in [lo, hi]
    double set_at = 0;          // wall clock when the setting returned
    double called_wall = 0;
    std::atomic<int> calls{0};
    std::atomic<time_t> called_at{0};
    std::atomic<uint64_t> call_seq{0};
    std::atomic<bool> off_thread{false};
    std::atomic<time_t> deleted_by{0};  // earliest second a deletion of it returned in
};

struct State {
    std::unique_ptr<Timer[]> timers{new Timer[capacity]};
    std::atomic<size_t> used{0};
    std::atomic<Timer *> recent[256] = {};  // what callbacks pick victims from
    std::atomic<uint64_t> seq{0};
    std::atomic<bool> stop{false};

    std::atomic<long> signals{0}, deletions{0}, sleeps{0}, short_sleeps{0},
        long_sleeps{0}, queue_checks{0}, queue_faults{0};
} *torture;

void fired(void *arg);

// Sets a timer and records it; null when the record is full.
Timer *set(int setter, int delay, bool spawns)
{
    size_t i = torture->used++;
    if (i >= capacity)
        return nullptr;
    Timer *t = &torture->timers[i];
    t->setter = setter;
    t->delay = delay;
    t->spawns = spawns;
    t->lo = time(nullptr) + delay;
    t->number = thread_settimer(delay, fired, t);
    t->hi = time(nullptr) + delay;
    t->set_at = wq::wall_seconds();
    torture->recent[i % 256] = t;
    return t;
}

void delete_timer(Timer *t)
{
    thread_deletetimer(t->number);
    time_t after = time(nullptr);
    time_t seen = t->deleted_by;
    while ((seen == 0 || after < seen) && !t->deleted_by.compare_exchange_weak(seen, after)) {}
    ++torture->deletions;
}

void fired(void *arg)
{
    auto *t = static_cast<Timer *>(arg);
    t->called_wall = wq::wall_seconds();
    t->called_at = time(nullptr);
    t->call_seq = ++torture->seq;
    t->off_thread = !wq::on_alarm_thread();
    ++t->calls;
    if (t->spawns) {
        set(-1, static_cast<int>(t->call_seq % 2), false);
        if (Timer *victim = torture->recent[(t->call_seq * 7919) % 256])
            delete_timer(victim);
    }
}

void run_setter(int id)
{
    std::mt19937 rng(id);
    std::vector<Timer *> mine;
    while (!torture->stop) {
        Timer *t = set(id, static_cast<int>(rng() % 3), rng() % 4 == 0);
        if (!t)
            break;
        mine.push_back(t);
        if (rng() % 3 == 0)
            delete_timer(mine[rng() % mine.size()]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void run_sleeper(int id)
{
    std::mt19937 rng(100 + id);
    while (!torture->stop) {
        int t = 1 + static_cast<int>(rng() % 2);
        time_t begun = time(nullptr);
        double start = wq::steady_seconds();
        thread_sleep(t);
        double slept = wq::steady_seconds() - start;
        if (time(nullptr) < begun + t || slept < t - 1)
            ++torture->short_sleeps;
        if (slept > t + 1 + wq::scheduling_slack)
            ++torture->long_sleeps;
        ++torture->sleeps;
    }
}

void run_signaller()
{
    while (!torture->stop) {
        kill(getpid(), SIGALRM);
        ++torture->signals;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
}

// The queue must be sorted by due second, ties in setting (number) order.
void run_checker()
{
    while (!torture->stop) {
        std::vector<wq::Pending> q = wq::pending_timers();
        for (size_t i = 1; i < q.size(); ++i)
            if (q[i - 1].expire_time > q[i].expire_time ||
                (q[i - 1].expire_time == q[i].expire_time && q[i - 1].number >= q[i].number))
                ++torture->queue_faults;
        ++torture->queue_checks;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Callbacks run one at a time, so once this one has run, all earlier have.
void wait_for_callbacks_to_finish()
{
    double deadline = wq::steady_seconds() + 10;
    while (!wq::pending_timers().empty() && wq::steady_seconds() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(wq::pending_timers().empty()) << "timers left pending";
    sem_t done;
    sem_init(&done, 0, 0);
    thread_settimer(0, thread_timer_wakeup, &done);
    while (sem_wait(&done) != 0) {}
    sem_destroy(&done);
}

} // namespace

class Torture : public testing::TestWithParam<bool> {};

TEST_P(Torture, EveryTimerRingsOnceOnTimeUnlessDeletedInTime)
{
    const bool storm = GetParam();
    torture = new State;
    std::vector<std::thread> threads;
    for (int i = 0; i < setters; ++i)
        threads.emplace_back(run_setter, i);
    for (int i = 0; i < sleepers; ++i)
        threads.emplace_back(run_sleeper, i);
    if (storm)
        threads.emplace_back(run_signaller);
    threads.emplace_back(run_checker);

    std::this_thread::sleep_for(std::chrono::duration<double>(run_seconds));
    torture->stop = true;
    for (std::thread &t : threads)
        t.join();
    wait_for_callbacks_to_finish();

    size_t n = std::min(torture->used.load(), capacity);
    long lost = 0, duplicated = 0, early = 0, late = 0, deleted_yet_called = 0,
         off_thread = 0, out_of_order = 0, by_callbacks = 0;
    std::vector<int32_t> numbers;
    std::map<std::pair<int, int>, uint64_t> last_seq;  // (setter, delay) -> call order
    for (size_t i = 0; i < n; ++i) {
        const Timer &t = torture->timers[i];
        numbers.push_back(t.number);
        by_callbacks += t.setter < 0;
        if (t.calls == 0) {
            lost += t.deleted_by == 0;
            continue;
        }
        duplicated += t.calls > 1;
        early += t.called_at < t.lo;
        late += t.called_wall > wq::latest_ring(t.hi, t.set_at);
        deleted_yet_called += t.deleted_by != 0 && t.deleted_by < t.lo;
        off_thread += t.off_thread;
        if (t.setter >= 0) {
            uint64_t &prev = last_seq[{t.setter, t.delay}];
            out_of_order += t.call_seq < prev;
            prev = t.call_seq;
        }
    }
    std::sort(numbers.begin(), numbers.end());
    long same_numbers = std::adjacent_find(numbers.begin(), numbers.end()) != numbers.end();

    const char *run = storm ? "with a SIGALRM storm" : "on its own alarm";
    printf("torture %s: %zu timers (%ld set by callbacks), %d threads, %ld signals sent, "
           "%ld deletions, %ld sleeps, %ld queue checks\n",
           run, n, by_callbacks, static_cast<int>(threads.size()), torture->signals.load(),
           torture->deletions.load(), torture->sleeps.load(), torture->queue_checks.load());
    printf("torture %s: lost %ld, duplicated %ld, early %ld, late %ld, deleted yet called %ld, "
           "off the alarm thread %ld, out of order %ld, short sleeps %ld, long sleeps %ld, "
           "unsorted %ld, shared numbers %ld\n",
           run, lost, duplicated, early, late, deleted_yet_called, off_thread, out_of_order,
           torture->short_sleeps.load(), torture->long_sleeps.load(), torture->queue_faults.load(),
           same_numbers);

    EXPECT_GT(n, 1000u);
    EXPECT_LT(n, capacity) << "the record filled up";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(duplicated, 0);
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(deleted_yet_called, 0);
    EXPECT_EQ(off_thread, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(torture->short_sleeps, 0);
    EXPECT_EQ(torture->long_sleeps, 0);
    EXPECT_GT(torture->sleeps, 0);
    EXPECT_EQ(torture->queue_faults, 0);
    EXPECT_EQ(same_numbers, 0);
}

INSTANTIATE_TEST_SUITE_P(Torture, Torture, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "SigalrmStorm" : "OwnAlarmOnly");
                         });
