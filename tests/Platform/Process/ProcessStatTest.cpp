#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Process/ProcessStart.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/WaitFor.h"

namespace tervix::platform {
namespace {

using namespace std::chrono_literals;

// A child in a group of its own whose name holds blanks and parentheses: each field is read
// from its own place, while the child runs and once it has ended unreaped.
TEST(ProcessStat, ReadsStateParentGroupAndStartOfAnotherProcess) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        ::prctl(PR_SET_NAME, "a) b (c) d");
        (void)!::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    ASSERT_EQ(tervix::testing::receiveExactly(ready[0], 1), "x");
    ::close(ready[0]);

    const auto running = processStat(child);
    ASSERT_TRUE(running);
    EXPECT_NE(running->state, 'Z');
    EXPECT_EQ(running->parent, ::getpid());
    EXPECT_EQ(running->group, child);
    const auto self = processStat(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->group, ::getpgrp());
    EXPECT_GE(running->startTicks, self->startTicks);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    EXPECT_TRUE(tervix::testing::waitFor([&] { return processStat(child) && processStat(child)->state == 'Z'; }, 5s));
    EXPECT_EQ(processStat(child)->startTicks, running->startTicks);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(processStat(child));
}

}  // namespace
}  // namespace tervix::platform
