/*
 * Checks the app's globals and its log files inside an AppSandbox, which works the globals out
 * again on entry and on exit. The compiled defaults must hold until a settings.json in a bundle's
 * Resources folder overrides them; that file is read once, and the copy shipped in the source tree
 * must equal the compiled values. Further tests pin the tool table and colours, the formats of the
 * setup and install logs, whole lines under concurrent writers, a refusal to write through a link
 * or into another user's file, and how the tvx path is picked.
 */
#include "App/Common/Globals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "App/Common/AppLogs.h"
#include "Platform/Bundle/Bundle.h"
#include "tests/App/AppTestSupport.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fork.h"

namespace tervix::app {
namespace globals_test {
namespace {

namespace stdfs = std::filesystem;

// Creates the parent folders, writes a small shell script and sets `mode`; an ASSERT failure here
// ends only this helper, not the calling test.
void makeFile(const std::string& path, mode_t mode) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    testing::writeFile(path, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

TEST(Globals, FoldersAndASettingsFileInTheBundleOverrideTheCompiledDefaults) {
    AppSandbox sandbox;
    EXPECT_EQ(kInstallDir, "/usr/local/bin");
    EXPECT_EQ(kConfigDir(), sandbox.home() + "/.tervix");
    const std::string compiled = kApiUrl();
    EXPECT_TRUE(compiled.starts_with("https://"));

    const std::string bundle = sandbox.root() + "/Tervix Setup.app";
    stdfs::create_directories(bundle + "/Contents/Resources");
    testing::writeFile(bundle + "/Contents/Resources/settings.json",
                       R"({"api_url":"http://127.0.0.1:9","hosted_web_domain":"example.test","hosted_api_host":7})");
    // While `root` lives, bundle lookups resolve to this folder.
    platform::bundle::ScopedBundleRoot root(bundle);
    // The globals are cached, so they must be worked out again for the new bundle's file to be
    // read.
    resetGlobalsForTesting();
    EXPECT_EQ(kApiUrl(), "http://127.0.0.1:9");
    EXPECT_EQ(appSettings().hostedWebDomain, "example.test");
    // A member of the wrong type keeps its default.
    EXPECT_FALSE(appSettings().hostedApiHost.empty());
    EXPECT_FALSE(appSettings().defaultWebSignIn.empty());

    // Read once: a later change of the file is not seen.
    testing::writeFile(bundle + "/Contents/Resources/settings.json", R"({"api_url":"http://changed"})");
    EXPECT_EQ(kApiUrl(), "http://127.0.0.1:9");
}

// Keeps the shipped settings.json and the compiled defaults in step: loading the shipped file must
// change none of the four values.
TEST(Globals, TheShippedSettingsFileHoldsTheCompiledDefaults) {
    AppSandbox sandbox;
    const AppSettings compiled = appSettings();
    const std::string bundle = sandbox.root() + "/Tervix Setup.app";
    stdfs::create_directories(bundle + "/Contents/Resources");
    stdfs::copy_file(tervix::testing::sourceDir() + "/App/Resources/settings.json",
                     bundle + "/Contents/Resources/settings.json");
    platform::bundle::ScopedBundleRoot root(bundle);
    resetGlobalsForTesting();
    EXPECT_EQ(appSettings().apiUrl, compiled.apiUrl);
    EXPECT_EQ(appSettings().hostedApiHost, compiled.hostedApiHost);
    EXPECT_EQ(appSettings().hostedWebDomain, compiled.hostedWebDomain);
    EXPECT_EQ(appSettings().defaultWebSignIn, compiled.defaultWebSignIn);
}

TEST(Globals, ToolTableHoldsTheFiveToolsInOrder) {
    const std::vector<std::tuple<std::string_view, std::string_view, std::string_view, bool>> expected = {
        {"claude-code", "Claude Code", "Observability + governance for Claude Code CLI", true},
        {"claude-cowork", "Claude Cowork", "Multi-agent governance for Cowork sessions", true},
        {"cursor", "Cursor", "Observability + governance for Cursor (1.7+ hooks)", true},
        {"windsurf", "Windsurf", "Governance for Windsurf by Codeium", false},
        {"copilot", "GitHub Copilot", "Observability + governance for GitHub Copilot", true},
    };
    ASSERT_EQ(tools.size(), expected.size());
    for (size_t i = 0; i < tools.size(); ++i) {
        const auto& [id, name, desc, available] = expected[i];
        EXPECT_EQ(tools[i].id, id);
        // For every tool, the profile is the same string as its id.
        EXPECT_EQ(tools[i].profile, id);
        EXPECT_EQ(tools[i].name, name);
        EXPECT_EQ(tools[i].desc, desc);
        EXPECT_EQ(tools[i].available, available);
    }
    EXPECT_DOUBLE_EQ(kAccent.green, 0.996);
    EXPECT_DOUBLE_EQ(kMuted.red, 1);
    EXPECT_DOUBLE_EQ(kMuted.alpha, 0.45);
}

// Python's own ISO 8601 parser has to accept every time stamp.
void expectPythonParses(const std::vector<std::string>& stamps) {
    // fromisoformat raises on any stamp it rejects, which makes the script exit with a non-zero
    // code.
    std::string script =
        "import datetime,sys\nfor s in sys.stdin.read().split():\n    datetime.datetime.fromisoformat(s)\n";
    std::string input;
    for (const auto& stamp : stamps)
        input += stamp + "\n";
    testing::ChildOptions options;
    options.input = input;
    // Runs the script with the stamps on its standard input; on failure, Python's error output is
    // shown.
    const auto result = testing::runChild({"/usr/bin/python3", "-c", script}, options);
    EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(Logs, SetupAndInstallLogsAreCreatedThenAppendedWithTheirTimeStamps) {
    AppSandbox sandbox;
    debugLog("x");
    // The first debugLog creates the file, so the whole file must be exactly one stamped line.
    const auto first = testing::readFile(sandbox.setupLog());
    const std::regex setupLine(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ) x\n)");
    std::smatch setupMatch;
    ASSERT_TRUE(std::regex_match(first, setupMatch, setupLine)) << first;
    debugLog("second line");
    const auto lines = testing::lines(testing::readFile(sandbox.setupLog()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with("Z second line"));

    // The install log puts the stamp in brackets and keeps the message as given, asterisks
    // included.
    _installLog("run tvx ***abcd");
    _installLog("y");
    const auto install = testing::lines(testing::readFile(sandbox.installLog()));
    const std::regex installLine(R"(\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)\] (.*))");
    ASSERT_EQ(install.size(), 2u);
    std::smatch installMatch;
    ASSERT_TRUE(std::regex_match(install[0], installMatch, installLine)) << install[0];
    EXPECT_EQ(installMatch[2], "run tvx ***abcd");
    const std::string installStamp = installMatch[1];
    EXPECT_TRUE(std::regex_match(install[1], installMatch, installLine));
    // Stamps of both formats must also be accepted by Python's parser.
    expectPythonParses({setupMatch[1], installStamp});
}

TEST(Logs, TwoProcessesAppendingAtOnceLeaveEveryLineWhole) {
    AppSandbox sandbox;
    // Two forked writers each append 1000 lines of more than 200 bytes to the same setup log.
    const auto pids = testing::forkChildren(2, [](int index) {
        for (int i = 0; i < 1000; ++i)
            debugLog("writer " + std::to_string(index) + " line " + std::to_string(i) + " " + std::string(200, 'p'));
    });
    ASSERT_TRUE(testing::waitAll(pids));
    const auto lines = testing::lines(testing::readFile(sandbox.setupLog()));
    // Exactly 2000 lines, each matching the whole pattern, means no line was lost, split or
    // interleaved with another.
    ASSERT_EQ(lines.size(), 2000u);
    const std::regex whole(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ writer [01] line \d+ p{200})");
    for (const auto& line : lines)
        ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST(Logs, ALinkOrAnotherUsersFileInTheSharedFolderIsNotWritten) {
    AppSandbox sandbox;
    const std::string target = sandbox.root() + "/elsewhere";
    testing::writeFile(target, "");
    // The setup log path is a symbolic link to another file; writing through it must leave that
    // file empty.
    stdfs::create_symlink(target, sandbox.setupLog());
    debugLog("through a link");
    EXPECT_EQ(testing::readFile(target), "");

    // Only root can give a file to another user, so the rest of the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
    testing::writeFile(sandbox.installLog(), "");
    // Hands the install log to another user, so the app must not append to it.
    ASSERT_EQ(::chown(sandbox.installLog().c_str(), 65534, 65534), 0);
    _installLog("not into a stranger's file");
    EXPECT_EQ(testing::readFile(sandbox.installLog()), "");
}

TEST(Globals, TvxIsTheFirstCandidateThatIsAnExecutableFile) {
    AppSandbox sandbox;
    const std::string bundle = sandbox.root() + "/Tervix Setup.app";
    platform::bundle::ScopedBundleRoot root(bundle);
    const std::string inResources = bundle + "/Contents/Resources/tvx";
    const std::string installed = sandbox.hostPath("/usr/local/bin/tvx");

    // The candidate in the bundle's Resources folder comes before the installed one when both are
    // executable.
    makeFile(inResources, 0755);
    makeFile(installed, 0755);
    EXPECT_EQ(resolveTvxPath(), inResources);
    // Without its execute bit, the first candidate is passed over for the installed one.
    ASSERT_EQ(::chmod(inResources.c_str(), 0644), 0);
    EXPECT_EQ(resolveTvxPath(), installed);
    // Existing is not enough: neither is executable now.
    ASSERT_EQ(::chmod(installed.c_str(), 0644), 0);
    EXPECT_EQ(resolveTvxPath(), std::nullopt);
    // Nor is a folder named tvx, whatever its mode.
    stdfs::remove(inResources);
    stdfs::create_directories(inResources);
    ASSERT_EQ(::chmod(inResources.c_str(), 0755), 0);
    EXPECT_EQ(resolveTvxPath(), std::nullopt);
}

}  // namespace
}  // namespace globals_test
}  // namespace tervix::app
