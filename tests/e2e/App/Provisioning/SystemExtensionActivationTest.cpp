// The setup application's system-extension manager against the stand-in system: the staged
// proxy extension is activated, started under the service supervisor, listed and then replaced
// in place by a newer build while the caller is quiesced. Everything runs in a network
// namespace of the test's own (the supervisor, started by the first activation, stays in it),
// so the extension and its cleanup entry never meet the host's network configuration.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ProcessContainment.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace system_extension_activation_test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProxy = "dev.tervix.setup.proxymonitor";
const std::string kBin = tervix::testing::binDir();

// The program a process runs.
std::string executableOf(int pid) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

// The parent of a process, from its stat line.
int parentOf(int pid) {
    std::istringstream stat(testing::readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string rest;
    std::getline(stat, rest, ')');
    char state = 0;
    int parent = 0;
    stat >> state >> parent;
    return parent;
}

// The process ids after "<prefix> programs" on one line of the harness's output.
std::set<int> programsAfter(const std::string& output, const std::string& prefix) {
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with(prefix + "programs")) continue;
        std::istringstream fields(line.substr(prefix.size() + 8));
        std::set<int> pids;
        for (int pid = 0; fields >> pid;)
            pids.insert(pid);
        return pids;
    }
    return {};
}

class ExtensionActivation : public ::testing::Test {
protected:
    ExtensionActivation()
        : app(sandbox.hostPath("/Applications/Tervix Setup.app")), netns(testing::namespaceName("sysext")) {
        std::filesystem::create_directories(app);
        std::filesystem::copy(kBin + "/../Tervix Setup.app", app, std::filesystem::copy_options::recursive);
        options.env = sandbox.childEnvironment();
        options.timeout = 90s;
        namespaced = testing::runChild({"ip", "netns", "add", netns}).exitCode == 0;
    }
    ~ExtensionActivation() override {
        for (const char* id : {kProxy, "dev.tervix.setup.flowmonitor"})
            (void)testing::runChild(
                {kBin + "/platform/launchctl", "bootout", "gui/" + std::to_string(::getuid()) + "/" + id}, options);
        for (int pid : started)
            ::kill(pid, SIGKILL);
        (void)testing::runChild({"ip", "netns", "del", netns});
    }
    void SetUp() override {
        if (::geteuid() != 0 || !namespaced) GTEST_SKIP() << "needs root for a network namespace";
    }

    testing::ChildResult manager(const std::string& command, const std::string& identifier = kProxy) {
        auto run = testing::runChild(
            {"ip", "netns", "exec", netns, kBin + "/extension_manager_harness", command, app, identifier}, options);
        for (int pid : programsAfter(run.out, ""))
            started.insert(pid);
        return run;
    }
    testing::ChildResult tool(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv{kBin + "/platform/systemextensionsctl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testing::runChild(argv, options);
    }
    std::string activeLine() {
        std::istringstream lines(tool({"list"}).out);
        for (std::string line; std::getline(lines, line);)
            if (line.find(kProxy) != std::string::npos && line.find("[activated enabled]") != std::string::npos)
                return line;
        return "";
    }

    testing::Sandbox sandbox;
    std::string app;
    std::string netns;
    bool namespaced = false;
    testing::ChildOptions options;
    std::set<int> started;
};

TEST_F(ExtensionActivation, TheProxyExtensionRunsFromTheSystemsCopyAndIsSwappedInPlace) {
    ASSERT_EQ(tool({"approve", kProxy}).exitCode, 0);
    const auto activated = manager("activate");
    ASSERT_EQ(activated.exitCode, 0) << activated.out << activated.err;
    EXPECT_NE(activated.out.find("completed true"), std::string::npos) << activated.out;
    const std::set<int> first = programsAfter(activated.out, "");
    ASSERT_EQ(first.size(), 1u) << activated.out;
    const int oldPid = *first.begin();
    std::string line = activeLine();
    EXPECT_NE(line.find(std::string(kProxy) + " (1.0/57)"), std::string::npos) << line;
    EXPECT_NE(line.find("TervixProxyExtension"), std::string::npos) << line;

    // The program runs under the service supervisor, from the root-owned store, not from the
    // user's application bundle.
    const std::string exe = executableOf(oldPid);
    EXPECT_TRUE(exe.starts_with(sandbox.hostPath("/Library/SystemExtensions") + "/")) << exe;
    EXPECT_EQ(exe.find(app), std::string::npos) << exe;
    EXPECT_TRUE(executableOf(parentOf(oldPid)).ends_with("/platform/launchd")) << executableOf(parentOf(oldPid));

    // A newer build in the bundle: quiesced with the old program, resumed with the new one.
    const std::string info =
        app + "/Contents/Library/SystemExtensions/" + kProxy + ".systemextension/Contents/Info.plist";
    std::string plist = testing::readFile(info);
    const auto at = plist.find("<string>57</string>");
    ASSERT_NE(at, std::string::npos);
    plist.replace(at, 19, "<string>58</string>");
    testing::writeFile(info, plist);

    const auto swapped = manager("liveswap");
    ASSERT_EQ(swapped.exitCode, 0) << swapped.out << swapped.err;
    EXPECT_EQ(programsAfter(swapped.out, "quiesce "), first) << swapped.out;
    const std::set<int> second = programsAfter(swapped.out, "resume ");
    ASSERT_EQ(second.size(), 1u) << swapped.out;
    EXPECT_NE(*second.begin(), oldPid);
    EXPECT_NE(executableOf(oldPid), exe);
    EXPECT_TRUE(executableOf(parentOf(*second.begin())).ends_with("/platform/launchd"));
    line = activeLine();
    EXPECT_NE(line.find(std::string(kProxy) + " (1.0/58)"), std::string::npos) << line;
    EXPECT_NE(tool({"list"}).out.find("(1.0/57)\tTervixProxyExtension\t[terminated waiting to uninstall]"),
              std::string::npos);
}

// An extension bundle without its program (the filter's, until the content filter ships one):
// its build is recorded, nothing starts.
TEST_F(ExtensionActivation, TheFilterExtensionIsRecordedWithoutAProgram) {
    const std::string filter = "dev.tervix.setup.flowmonitor";
    std::filesystem::remove(app + "/Contents/Library/SystemExtensions/" + filter +
                            ".systemextension/Contents/MacOS/TervixFilterExtension");
    ASSERT_EQ(tool({"approve", filter}).exitCode, 0);
    const auto activated = manager("activate", filter);
    ASSERT_EQ(activated.exitCode, 0) << activated.out << activated.err;
    EXPECT_NE(activated.out.find("completed true"), std::string::npos) << activated.out;
    EXPECT_TRUE(programsAfter(activated.out, "").empty()) << activated.out;
    EXPECT_NE(tool({"list"}).out.find(filter + " (1.0/57)\tTervixFilterExtension\t[activated enabled]"),
              std::string::npos);
}

}  // namespace
}  // namespace system_extension_activation_test
}  // namespace tervix
