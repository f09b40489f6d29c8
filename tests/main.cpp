// SPDX-License-Identifier: MIT
#include <csignal>
#include <gtest/gtest.h>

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
    return RUN_ALL_TESTS();
}
