// A service supervisor a test starts in its sandbox, and the agents it runs, end with the
// sandbox: none is left to write into the sandbox's folder once the test has removed it.
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "Platform/FileSystem/UniqueFd.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace tervix {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;

// The parent of `pid`, read from /proc; 0 once it has gone.
pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) return 0;
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// Whether the process behind `pidfd` ends within 10 s.
bool ended(const UniqueFd& pidfd) {
    pollfd done{pidfd.get(), POLLIN, 0};
    return ::poll(&done, 1, 10000) == 1;
}

TEST(Sandbox, TheSupervisorItServesAndItsAgentsEndWithIt) {
    const std::string launchctl = testing::binDir() + "/platform/launchctl";
    const std::string label = "dev.tervix.test.sleeper";
    std::optional<testing::Sandbox> sandbox(std::in_place);
    const std::string list = sandbox->home() + "/sleeper.plist";
    testing::writeFile(list,
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "<key>Label</key><string>" +
                           label +
                           "</string>\n<key>ProgramArguments</key><array><string>/bin/sh</string>"
                           "<string>-c</string><string>exec sleep 60</string></array>\n"
                           "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><true/>\n</dict>\n</plist>\n");
    testing::ChildOptions options;
    options.env = sandbox->childEnvironment();
    const std::string domain = "gui/" + std::to_string(::getuid());
    ASSERT_EQ(testing::runChild({launchctl, "bootstrap", domain, list}, options).exitCode, 0);
    pid_t agent = 0;
    ASSERT_TRUE(testing::waitFor(
        [&] {
            const auto run = testing::runChild({launchctl, "print", domain + "/" + label}, options);
            const auto at = run.out.find("pid = ");
            agent = run.exitCode == 0 && at != std::string::npos ? std::stoi(run.out.substr(at + 6)) : 0;
            return agent > 0;
        },
        10s));
    const UniqueFd agentFd(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
    const UniqueFd supervisorFd(static_cast<int>(::syscall(SYS_pidfd_open, parentOf(agent), 0)));
    ASSERT_TRUE(agentFd && supervisorFd);

    sandbox.reset();
    EXPECT_TRUE(ended(supervisorFd)) << "the supervisor outlived its sandbox";
    EXPECT_TRUE(ended(agentFd)) << "the agent outlived its sandbox";
}

}  // namespace
}  // namespace tervix
