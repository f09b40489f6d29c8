// SPDX-License-Identifier: MIT
// Timers and sleeps ring on time while other threads keep setting timers:
// no setting may push back a ring that is already pending.  Nothing here
// sends SIGALRM; every ring comes from the library's own alarm.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>

#include "support.h"

using wq::Log;

namespace {

void nothing(void *) {}

// What a host thread keeps setting, one every `period`.
enum class Kind {
    later,   // a far timer, which never becomes first
    first,   // a timer due at once, which comes before everything
    pair,    // a far timer deleted at once, as a per-request timeout is
};

struct Stream {
    const char *name;
    int period_ms;
    Kind kind;
};

class Streamer {
public:
    explicit Streamer(const Stream &s) : thread_([this, s] { run(s); }) {}
    ~Streamer()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void run(const Stream &s)
    {
        while (!stop_) {
            if (s.kind == Kind::first)
                thread_settimer(0, nothing, nullptr);
            else {
                int32_t n = thread_settimer(3600, nothing, nullptr);
                if (s.kind == Kind::pair)
                    thread_deletetimer(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(s.period_ms));
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void PrintTo(const Stream &s, std::ostream *os)
{
    *os << s.name;
}

class SettingStream : public testing::TestWithParam<Stream> {};

TEST_P(SettingStream, OneSecondTimerAndSleepEndWithinTheBound)
{
    Streamer streamer(GetParam());
    Log log;
    time_t now = wq::start_of_second();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the stream is steady
    double set_at = wq::wall_seconds();
    log.set(1, 1);
    double start = wq::steady_seconds();
    thread_sleep(1);
    double slept = wq::steady_seconds() - start;

    EXPECT_GE(time(nullptr), now + 1) << "the sleep ended early";
    EXPECT_LE(slept, 2 + wq::scheduling_slack) << "the sleep ended late";
    ASSERT_TRUE(log.wait_for(1, 3)) << "the timer never rang";
    const Log::Entry rang = log.entries()[0];
    EXPECT_GE(rang.time_shown, now + 1) << "the timer rang early";
    EXPECT_LE(rang.wall, wq::latest_ring(now + 1, set_at)) << "the timer rang late";
}

INSTANTIATE_TEST_SUITE_P(Liveness, SettingStream, testing::Values(
    Stream{"later_every_50ms", 50, Kind::later},
    Stream{"later_every_200ms", 200, Kind::later},
    Stream{"later_every_900ms", 900, Kind::later},
    Stream{"later_every_1500ms", 1500, Kind::later},
    Stream{"first_every_50ms", 50, Kind::first},
    Stream{"first_every_200ms", 200, Kind::first},
    Stream{"first_every_900ms", 900, Kind::first},
    Stream{"first_every_1500ms", 1500, Kind::first},
    Stream{"pair_every_50ms", 50, Kind::pair},
    Stream{"pair_every_200ms", 200, Kind::pair},
    Stream{"pair_every_900ms", 900, Kind::pair},
    Stream{"pair_every_1500ms", 1500, Kind::pair}),
    [](const testing::TestParamInfo<Stream> &i) { return std::string(i.param.name); });

// A setting that does not make the ring sooner leaves it where it was: a
// one-second sleep begun early in a second lasts about a second, however
// late in that second another thread sets a far timer.
TEST(Liveness, LaterSettingDuringASleepDoesNotLengthenIt)
{
    wq::start_of_second();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        thread_settimer(100, nothing, nullptr);
    });
    double start = wq::steady_seconds();
    thread_sleep(1);
    double slept = wq::steady_seconds() - start;
    other.join();
    EXPECT_LE(slept, 1 + wq::scheduling_slack);
}

// A timer that falls due while a pass runs long gets its own pass at once:
// it does not wait for a ring a second later.
TEST(Liveness, TimerFallingDueDuringALongPassRunsInItsSecond)
{
    static Log log;
    struct Slow {
        static void run(void *)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            log.add(1);
        }
    };
    time_t now = wq::start_of_second();
    thread_settimer(1, Slow::run, nullptr);
    double set_at = wq::wall_seconds();
    log.set(2, 2);
    ASSERT_TRUE(log.wait_for(2, 5));
    EXPECT_EQ(log.ids(), (std::vector<int>{1, 2}));
    EXPECT_LE(log.entries()[1].wall, wq::latest_ring(now + 2, set_at));
}

} // namespace
