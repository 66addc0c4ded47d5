#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "Platform/Process/ProcessExit.h"
#include "tests/support/BoundedWaits.h"

namespace tervix::platform {
namespace {

// Writes on destruction: a static destructor that runs at exit shows up in the output.
struct Noisy {
    ~Noisy() { std::fputs("destroyed", stdout); }
};

// Buffered output still arrives, no static destructor runs although a worker thread is busy,
// and the status is the one asked for.
TEST(ProcessExit, FlushesBufferedOutputAndSkipsStaticDestructors) {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe[1], STDOUT_FILENO);
        ::dup2(pipe[1], STDERR_FILENO);
        static Noisy noisy;
        std::thread([] {
            for (;;)
                std::this_thread::yield();
        }).detach();
        std::fputs("pending out|", stdout);
        std::fputs("pending err", stderr);
        // Fully buffered now that it is a pipe: only the flush can deliver it.
        exitProcess(0);
    }
    ::close(pipe[1]);
    const std::string output = testing::receiveToEnd(pipe[0]);
    ::close(pipe[0]);
    const int status = testing::reapWithin(child).value_or(-1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(output.find("pending out|"), std::string::npos) << output;
    EXPECT_NE(output.find("pending err"), std::string::npos) << output;
    EXPECT_EQ(output.find("destroyed"), std::string::npos) << output;
}

}  // namespace
}  // namespace tervix::platform
