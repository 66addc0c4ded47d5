// Every program run by hand with an argument it does not take says so and how it is used, on
// standard error alone, and exits 2 without starting; the hook alone still answers its agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace program_command_line_test {
namespace {

using namespace std::chrono_literals;

const std::string kBin = tervix::testing::binDir();

testing::ChildOptions inSandboxOf(const testing::Sandbox& sandbox) {
    testing::ChildOptions options;
    options.env = sandbox.childEnvironment();
    options.input = "";
    // A program that starts in spite of its arguments runs until stopped: the bound turns that
    // into a failure.
    options.timeout = 20s;
    return options;
}

TEST(ProgramCommandLine, EveryProgramRefusesWhatItDoesNotTake) {
    const struct {
        std::vector<std::string> argv;
        std::string problem;  // the line before the usage; empty: the usage alone
    } cases[] = {
        {{kBin + "/TervixPolicyDaemon", "--help"}, ""},
        {{kBin + "/TervixFlowUploader", "--verbose"}, "TervixFlowUploader: unknown option '--verbose'"},
        {{kBin + "/TervixProxyExtension", "--cleanup", "now"}, "TervixProxyExtension: unexpected argument 'now'"},
        {{kBin + "/TervixFilterExtension", "-h"}, ""},
        {{kBin + "/TervixCoworkWatcher", "--from-start", "--pol", "1"}, "TervixCoworkWatcher: unknown option '--pol'"},
        {{kBin + "/TervixCoworkWatcher", "--poll", "soon"},
         "TervixCoworkWatcher: --poll takes a number of seconds, not 'soon'"},
        {{kBin + "/TervixBrowserBridge", "--regster"}, "TervixBrowserBridge: unknown option '--regster'"},
        {{kBin + "/TervixBrowserBridge", "register"}, "TervixBrowserBridge: unexpected argument 'register'"},
        {{kBin + "/Tervix Setup", "--backround"}, "Tervix Setup: unknown option '--backround'"},
        {{kBin + "/platform/ioreg", "-rd1", "-x"}, "ioreg: unknown option '-x'"},
        {{kBin + "/platform/ioreg", "-d", "deep"}, "ioreg: -d takes a depth, not 'deep'"},
        {{kBin + "/platform/log", "stream"}, "log: unknown command 'stream'"},
        {{kBin + "/platform/log", "show", "--style", "ndjson", "--start"}, "log: --start needs a value"},
        {{kBin + "/platform/security", "find-certificate", "-Z"}, "security: unknown option '-Z'"},
        {{kBin + "/platform/launchctl", "list"}, "launchctl: unknown command 'list'"},
        {{kBin + "/platform/launchctl", "print"}, "launchctl: wrong operands for print"},
        {{kBin + "/platform/launchctl", "print", "gui/abc/x"},
         "launchctl: not a service: 'gui/abc/x' (gui/<uid>/<label>)"},
        {{kBin + "/platform/launchctl", "bootout", "gui/0"}, "launchctl: not a service: 'gui/0' (gui/<uid>/<label>)"},
        {{kBin + "/platform/launchctl", "bootout", "gui/0/"}, "launchctl: not a service: 'gui/0/' (gui/<uid>/<label>)"},
        {{kBin + "/platform/launchctl", "bootstrap", "gui/-1", "a.plist"},
         "launchctl: not a domain: 'gui/-1' (gui/<uid>)"},
        {{kBin + "/platform/launchd", "--foreground"}, "launchd: unknown option '--foreground'"},
        {{kBin + "/platform/systemextensionsctl"}, "systemextensionsctl: a command is needed"},
        {{kBin + "/platform/systemextensionsctl", "approve", "--all"}, "systemextensionsctl: unknown option '--all'"},
        {{kBin + "/platform/sysextd", "unload"}, "sysextd: unknown command 'unload'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        const testing::Sandbox sandbox;
        const auto run = testing::runChild(c.argv, inSandboxOf(sandbox));
        ASSERT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        const auto lines = testing::lines(run.err);
        ASSERT_EQ(lines.size(), c.problem.empty() ? 1u : 2u) << run.err;
        if (!c.problem.empty()) {
            EXPECT_EQ(lines[0], c.problem);
        }
        EXPECT_TRUE(lines.back().starts_with("usage: ")) << run.err;
    }
}

// Another user's domain is no service of this user's, whether or not a supervisor runs.
TEST(ProgramCommandLine, LaunchctlNamesTheDomainItDoesNotServe) {
    const testing::Sandbox sandbox;
    const std::string other = "gui/" + std::to_string(::getuid() + 1);
    const auto run = testing::runChild({kBin + "/platform/launchctl", "print", other + "/x"}, inSandboxOf(sandbox));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err,
              "launchctl: domain of " + other + "/x is not served; only gui/" + std::to_string(::getuid()) + "\n");
}

// An approval is kept for an extension that asks later, but one no extension here carries is
// named at once: a typing error would otherwise leave a request waiting without a word.
TEST(ProgramCommandLine, ApprovingAnExtensionNothingCarriesSaysSo) {
    const testing::Sandbox sandbox;
    const std::string bundled = kBin + "/../Tervix Setup.app/Contents/Helpers/platform/systemextensionsctl";
    const auto typo = testing::runChild({bundled, "approve", "dev.tervix.setup.proxymonitr"}, inSandboxOf(sandbox));
    EXPECT_EQ(typo.exitCode, 0);
    EXPECT_EQ(typo.out, "");
    EXPECT_EQ(typo.err,
              "systemextensionsctl: approved dev.tervix.setup.proxymonitr, but no extension of that identifier is "
              "known here (see systemextensionsctl list)\n");
    const auto shipped = testing::runChild({bundled, "approve", "dev.tervix.setup.proxymonitor"}, inSandboxOf(sandbox));
    EXPECT_EQ(shipped.exitCode, 0);
    EXPECT_EQ(shipped.err, "");
}

// The watcher stops at once without a profile; whoever started it reads why, not only the log.
TEST(ProgramCommandLine, TheWatcherSaysWhyItStopsAtOnce) {
    const testing::Sandbox sandbox;
    const auto run = testing::runChild({kBin + "/TervixCoworkWatcher"}, inSandboxOf(sandbox));
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "TervixCoworkWatcher: no profile in ~/.tervix/config (need [claude-cowork] or [claude-code]); exiting\n");
}

// An agent's odd argument never costs it its reply nor puts text beside it; at a terminal the
// person who typed it is shown the usage, and the reply is the same.
TEST(ProgramCommandLine, TheHookKeepsItsReplyAndExplainsOnlyAtATerminal) {
    const testing::Sandbox sandbox;
    const std::string hook = kBin + "/tvx-hook";
    const auto piped = testing::runChild({hook, "--bogus", "--profile", "claude-code"}, inSandboxOf(sandbox));
    EXPECT_EQ(piped.exitCode, 0);
    EXPECT_EQ(piped.out, R"({"continue":true})");
    EXPECT_EQ(piped.err, "");

    // script(1) gives the hook a terminal for its standard streams and ends its input when its
    // own input ends; standard error goes to a file of its own.
    const std::string errors = sandbox.home() + "/hook.err";
    const auto atTerminal = testing::runChild(
        {"script", "-qec", "'" + hook + "' --bogus 2>'" + errors + "'", "/dev/null"}, inSandboxOf(sandbox));
    ASSERT_FALSE(atTerminal.timedOut);
    EXPECT_EQ(atTerminal.exitCode, 0);
    EXPECT_NE(atTerminal.out.find(R"({"continue":true})"), std::string::npos) << atTerminal.out;
    const auto lines = testing::lines(testing::readFile(errors));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "tvx-hook: unknown option '--bogus'");
    EXPECT_TRUE(lines[1].starts_with("usage: tvx-hook ")) << lines[1];
}

}  // namespace
}  // namespace program_command_line_test
}  // namespace tervix
