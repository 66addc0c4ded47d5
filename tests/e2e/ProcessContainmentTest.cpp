// A test program killed outright (what a CTest time-out does) takes with it what it started:
// the test program here runs itself as a child that starts a daemon and is then SIGKILLed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/BackgroundProcess.h"
#include "tests/support/BoundedWaits.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

extern char** environ;

namespace tervix {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// Run by the test below as a program of its own: starts `sleep` as a daemon (a session of its
// own and no parent, when TERVIX_TEST_DETACH is set) or as a plain child, writes its pid and
// this program's cgroup to TERVIX_TEST_REPORT, and waits to be killed.
TEST(ProcessContainment, DISABLED_StartsADaemonAndWaitsToBeKilled) {
    const char* report = std::getenv("TERVIX_TEST_REPORT");
    ASSERT_NE(report, nullptr);
    const bool detach = std::getenv("TERVIX_TEST_DETACH") != nullptr;
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    UniqueFd pidRead(pipe[0]), pidWrite(pipe[1]);
    const pid_t child = ::fork();
    if (child == 0) {
        if (detach) {
            ::setsid();
            if (::fork() != 0) ::_exit(0);
        }
        const pid_t self = ::getpid();
        (void)!::write(pidWrite.get(), &self, sizeof self);
        ::execlp("sleep", "sleep", "600", nullptr);
        ::_exit(127);
    }
    pidWrite.reset();
    pid_t daemon = 0;
    const auto announced = testing::receiveExactly(pidRead.get(), sizeof daemon);
    ASSERT_EQ(announced.size(), sizeof daemon);
    std::memcpy(&daemon, announced.data(), sizeof daemon);
    const std::string written = std::string(report) + ".part";
    testing::writeFile(written, std::to_string(daemon) + "\n" + testing::containmentCgroup() + "\n");
    std::filesystem::rename(written, report);
    std::this_thread::sleep_for(120s);
}

// Whether the process behind `pidfd` ends within `limit`.
bool endsWithin(int pidfd, std::chrono::milliseconds limit) {
    pollfd ended{pidfd, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
}

TEST(ProcessContainment, AKilledTestProgramTakesItsDaemonsWithIt) {
    struct Case {
        const char* name;
        bool detach;      // the daemon leaves this program's process group and tree
        const char* how;  // TERVIX_TEST_CONTAINMENT
    };
    // The process group first: it holds wherever the cgroup cannot be had.
    const Case cases[] = {
        {"a child in the program's process group", false, "group"},
        {"a detached daemon in the program's cgroup", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.detach && testing::containmentCgroup().empty()) {
            GTEST_SKIP() << "needs a cgroup (v2) it can make: root and a writable cgroup hierarchy";
        }
        testing::TempDir dir;
        const std::string report = dir / "report";
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        environment.push_back("TERVIX_TEST_REPORT=" + report);
        environment.push_back(std::string("TERVIX_TEST_CONTAINMENT=") + c.how);
        if (c.detach) environment.emplace_back("TERVIX_TEST_DETACH=1");
        testing::BackgroundProcess program(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProcessContainment.DISABLED_*",
             "--gtest_also_run_disabled_tests"},
            "", environment);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(testing::waitFor([&] { return std::filesystem::exists(report); }, 20s))
            << "the program did not start its daemon";
        const auto reported = testing::lines(testing::readFile(report));
        ASSERT_EQ(reported.size(), 2u);
        const UniqueFd daemon(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(reported[0]), 0)));
        ASSERT_TRUE(daemon) << "the daemon ended on its own";
        EXPECT_EQ(reported[1].empty(), !c.detach) << reported[1];

        ::kill(program.pid(), SIGKILL);
        ASSERT_TRUE(program.waitForExit(10s));
        const bool ended = endsWithin(daemon.get(), 10s);
        EXPECT_TRUE(ended) << "the daemon outlived the program that started it";
        if (!ended) ::syscall(SYS_pidfd_send_signal, daemon.get(), SIGKILL, nullptr, 0);
        if (!reported[1].empty()) {
            EXPECT_TRUE(testing::waitFor([&] { return !std::filesystem::exists(reported[1]); }, 10s))
                << reported[1] << " was left behind";
        }
    }
}

}  // namespace
}  // namespace tervix
