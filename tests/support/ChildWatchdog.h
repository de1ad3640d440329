// Runs a case's body in a child process under a time limit, for cases whose fault is threads
// that wait for each other for ever: the child is killed and the case fails instead of the
// whole program hanging.
#ifndef QCTEST_CHILDWATCHDOG_H
#define QCTEST_CHILDWATCHDOG_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "Timing.h"

namespace qctest {

// Runs body in a child process and waits for it at most limitMs. The child makes its own
// emulated peers and library objects (the threads of the parent's stay behind), its failures
// print as they happen and its exit status says whether there were any.
inline void runInChild(const std::function<void()>& body, int limitMs)
{
    fflush(stdout);
    fflush(stderr);
    pid_t child = fork();
    ASSERT_GE(child, 0) << "fork: " << strerror(errno);
    if (child == 0) {
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child, &status, WNOHANG)) == 0 && msSince(start) < limitMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end within " << limitMs << " ms: its threads wait for ever";
    }
    ASSERT_EQ(done, child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child failed (status " << status << ")";
}

}  // namespace qctest

#endif
