// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

// Every case expects a fresh process: the alarm, the signal mask, the queue
// and the numbering are process-wide, and a case leaves them changed.
class OneCasePerProcess : public testing::EmptyTestEventListener {
    void OnTestProgramStart(const testing::UnitTest &unit) override
    {
        if (unit.test_to_run_count() <= 1)
            return;
        fprintf(stderr, "each case needs a process of its own: run them with ctest, "
                        "or one at a time with --gtest_filter=SUITE.CASE\n");
        exit(2);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // The host's half of the contract, before gtest starts any thread.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    // Death tests re-run this binary, so the child has the alarm thread too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new OneCasePerProcess);
    return RUN_ALL_TESTS();
}
