// SPDX-License-Identifier: MIT
// The thread-utility layer: names, and dying loudly on failure.
#include <future>
#include <climits>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "pxwrap.h"
#include "signal_text.h"

// Checks thread names, signal-safe decimals and the wrappers' exit on failure. The name tests
// compare a thread reading its own name, which gains its id, with one read from outside, which
// does not; the death tests run the helpers that force a failing call.
TEST(Pxwrap, NameOfTheCallingThreadCarriesItsId)
{
    std::string name;
    pid_t tid = 0;
    std::thread t([&] {
        pthread_setname_np(pthread_self(), "worker");
        tid = gettid();
        name = thread_name(pthread_self());
    });
    t.join();
    EXPECT_EQ(name, "worker[" + std::to_string(tid) + "]");
}

TEST(Pxwrap, NameOfAnotherThreadIsItsName)
{
    std::promise<void> release;
    // Blocks on the future so the thread is still alive while its name is set and read; join would
    // hang without the release.
    std::thread t([done = release.get_future()] { done.wait(); });
    pthread_setname_np(t.native_handle(), "other");
    EXPECT_STREQ(thread_name(t.native_handle()), "other");
    release.set_value();
    t.join();
}

namespace {

void *idle(void *) { return nullptr; }

void create_with_absurd_stack()
{
    pthread_attr_t attr;
    PTHREAD_ATTR_INIT(&attr);
    // 2^46 bytes is 64 TiB, so the failure comes at creation.
    pthread_attr_setstacksize(&attr, size_t{1} << 46);
    pthread_t t;
    PTHREAD_CREATE(&t, &attr, idle, nullptr);
}

void init_semaphore_too_high()
{
    // The cast comes before the addition, which would overflow a signed int.
    sem_t s;
    SEM_INIT(&s, 0, static_cast<unsigned>(SEM_VALUE_MAX) + 1);
}

} // namespace

// The signal-safe decimals of the handler's line and the threads' names,
// at the ends of their range, where a negation overflows.
TEST(Pxwrap, DecimalsAreRightAtTheEndsOfTheirRange)
{
    for (long long v : {0LL, 7LL, -7LL, 1234567890123LL, LLONG_MAX, LLONG_MIN}) {
        // LLONG_MIN takes 20 characters with its sign, plus the terminator written here by the
        // caller.
        char text[24];
        *put_decimal(text, v) = '\0';
        EXPECT_EQ(std::string(text), std::to_string(v));
    }
}

TEST(PxwrapDeathTest, FailuresNameTheCallAndExitWithOne)
{
    EXPECT_EXIT(init_semaphore_too_high(), testing::ExitedWithCode(1),
                "^SEM_INIT: sem_init: Invalid argument\n$");
    // The error's wording is left open, unlike the semaphore's.
    EXPECT_EXIT(create_with_absurd_stack(), testing::ExitedWithCode(1),
                "^PTHREAD_CREATE: pthread_create: [A-Za-z ]+\n$");
}
