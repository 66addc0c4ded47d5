#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>

#include "Platform/FileSystem/UniqueFd.h"
#include "Platform/Text/Utf8.h"
#include "Platform/Tools/PlatformUUID.h"
#include "Platform/Tools/ToolRunner.h"
#include "Platform/Tools/ToolTable.h"
#include "tests/support/TempDir.h"

namespace tervix::platform {
namespace {
using namespace std::chrono_literals;

TEST(ToolRunner, CapturesStdoutDiscardsStderrAndReportsTheExit) {
    // Far more stderr than a pipe holds: an unread stderr pipe would block the tool here.
    const auto run = tools::runTool("/bin/sh", {"-c", "head -c 1000000 /dev/zero >&2; echo out; exit 3"}, 10s);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.output, "out\n");
    EXPECT_EQ(run.exitStatus, 3);
}

TEST(ToolRunner, ArgumentsReachTheToolUnchangedWithoutAShell) {
    const auto run = tools::runTool("/bin/echo", {"$HOME", "a b", ";", "`id`"}, 10s);
    EXPECT_EQ(run.output, "$HOME a b ; `id`\n");
}

TEST(ToolRunner, MissingProgramsAndHangingToolsGiveNoOutput) {
    testing::TempDir dir;
    const std::string plain = dir / "plain";
    testing::writeFile(plain, "#!/bin/sh\necho never\n");
    const struct {
        std::string program;
        std::string launchError;
    } unstartable[] = {
        {"/nonexistent/tool", "No such file or directory"},
        {plain, "Permission denied"},  // not executable
        {"", "no program given"},
    };
    for (const auto& tool : unstartable) {
        const auto run = tools::runTool(tool.program, {}, 1s, {.captureErrors = true});
        EXPECT_FALSE(run.started) << tool.program;
        EXPECT_EQ(run.launchError, tool.launchError) << tool.program;
        EXPECT_EQ(run.exitStatus, -1) << tool.program;
    }
    EXPECT_EQ(tools::runTool("/bin/true", {}, 10s).launchError, "");

    const auto hung = tools::runTool("/bin/sh", {"-c", "echo partial; exec sleep 30"}, 200ms);
    EXPECT_TRUE(hung.started);
    EXPECT_TRUE(hung.timedOut);
}

// The bound holds whatever the child has closed: at the time-out it is killed and reaped.
TEST(ToolRunner, AChildThatClosesItsOutputIsStillBounded) {
    testing::TempDir dir;
    const std::string pidFile = dir / "pid";
    const auto lingering =
        tools::runTool("/bin/sh", {"-c", "echo $$ > '" + pidFile + "'; echo early; exec >&-; exec sleep 30"}, 300ms);
    EXPECT_TRUE(lingering.timedOut);
    const pid_t pid = std::stoi(testing::readFile(pidFile));
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was left running or unreaped";
    EXPECT_EQ(errno, ESRCH);

    // Both captured streams closed, the child still there: the bound holds all the same.
    const std::string errorsPidFile = dir / "pid2";
    const auto silent =
        tools::runTool("/bin/sh", {"-c", "echo $$ > '" + errorsPidFile + "'; exec >&- 2>&-; exec sleep 30"}, 300ms,
                       {.captureErrors = true, .maxOutput = SIZE_MAX, .inheritStdin = true});
    EXPECT_TRUE(silent.timedOut);
    EXPECT_EQ(::kill(std::stoi(testing::readFile(errorsPidFile)), 0), -1) << "the child was left running";

    const auto quiet = tools::runTool("/bin/sh", {"-c", "echo done; exec >&-; sleep 0.1; exit 4"}, 10s);
    EXPECT_FALSE(quiet.timedOut);
    EXPECT_EQ(quiet.output, "done\n");
    EXPECT_EQ(quiet.exitStatus, 4);
}

// What a tool started itself dies at the bound too, whether the tool lingers or has exited
// leaving its child on our output: the pipe that only they hold comes to its end.
TEST(ToolRunner, TheBoundKillsTheToolsOwnChildrenToo) {
    for (const char* script : {"sleep 30 &\nexec >&-\nwait", "sleep 30 &\nexit 0"}) {
        SCOPED_TRACE(script);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);  // not close-on-exec, so the tool and its child hold the write end
        const UniqueFd readEnd(ends[0]);
        const auto run = tools::runTool("/bin/sh", {"-c", script}, 300ms);
        ::close(ends[1]);
        EXPECT_TRUE(run.timedOut);
        pollfd ended{readEnd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&ended, 1, 10000), 1) << "the tool's own child outlived the kill";
        char byte = 0;
        EXPECT_EQ(::read(readEnd.get(), &byte, 1), 0);
    }
}

// A tool that talks to whoever runs us sees our own three streams; its exit status comes back
// and the wait is bounded all the same, also once it has closed them.
TEST(ToolRunner, InheritedStreamsAreOursAndTheWaitStaysBounded) {
    testing::TempDir dir;
    const std::string seen = dir / "seen";
    const auto run = tools::runTool(
        "/bin/sh",
        {"-c", "s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); echo \"$s\" > '" + seen + "'; exit 3"}, 10s,
        {.inheritStdio = true});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 3);
    EXPECT_EQ(run.output, "");
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
    const auto own = tools::runTool("/usr/bin/readlink", {self + "0", self + "1", self + "2"}, 10s);
    EXPECT_EQ(testing::readFile(seen), own.output);

    const auto lingering =
        tools::runTool("/bin/sh", {"-c", "exec <&- >&- 2>&-; exec sleep 30"}, 300ms, {.inheritStdio = true});
    EXPECT_TRUE(lingering.started);
    EXPECT_TRUE(lingering.timedOut);
    EXPECT_FALSE(tools::runTool("/nonexistent/tool", {}, 1s, {.inheritStdio = true}).started);
}

// Standard input can be ours while output and error are still captured apart.
TEST(ToolRunner, InheritedStdinBesideCapturedStreams) {
    const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/0";
    const auto ours = tools::runTool("/usr/bin/readlink", {self}, 10s);
    const auto run = tools::runTool("/bin/sh", {"-c", "readlink /proc/$$/fd/0; echo oops >&2; exit 2"}, 10s,
                                    {.captureErrors = true, .inheritStdin = true});
    EXPECT_EQ(run.output, ours.output);
    EXPECT_EQ(run.errors, "oops\n");
    EXPECT_EQ(run.exitStatus, 2);
    const auto closed = tools::runTool("/bin/sh", {"-c", "readlink /proc/$$/fd/0"}, 10s);
    EXPECT_EQ(closed.output, "/dev/null\n");
}

// Both pipes fill at once: drained together, neither blocks the tool, and the output limit can
// be lifted for tools whose output is the data itself.
TEST(ToolRunner, CapturesStderrAlongsideUnlimitedStdout) {
    const std::string script =
        "head -c 3000000 /dev/zero | tr '\\0' o & head -c 200000 /dev/zero | tr '\\0' e >&2; "
        "wait; echo tail; exit 5";
    const auto run = tools::runTool("/bin/sh", {"-c", script}, 30s, {.captureErrors = true, .maxOutput = SIZE_MAX});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 5);
    EXPECT_EQ(run.output.size(), 3000005u);
    EXPECT_TRUE(run.output.ends_with("otail\n"));
    EXPECT_EQ(run.errors, std::string(200000, 'e'));

    const auto capped = tools::runTool("/bin/sh", {"-c", "head -c 3000000 /dev/zero"}, 30s);
    EXPECT_EQ(capped.output.size(), tools::kMaxToolOutput);
    EXPECT_EQ(capped.exitStatus, 0);
}

TEST(ToolRunner, AToolEndedByASignalReportsAFailure) {
    const auto run = tools::runTool("/bin/sh", {"-c", "echo bye >&2; kill -TERM $$"}, 10s, {.captureErrors = true});
    EXPECT_FALSE(run.timedOut);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_EQ(run.errors, "bye\n");
}

TEST(ToolTable, MapsTheRegistryToolToTheStandInAndHonoursOverrides) {
    testing::Sandbox sandbox;
    sandbox.env.set("TERVIX_PLATFORM_TOOLS", "/opt/tervix/platform");
    EXPECT_EQ(tools::programFor(tools::kIoreg), "/opt/tervix/platform/ioreg");
    EXPECT_EQ(tools::programFor("/usr/sbin/unknown"), "");
    {
        tools::ScopedToolOverride stub(tools::kIoreg, "/tmp/stub");
        EXPECT_EQ(tools::programFor(tools::kIoreg), "/tmp/stub");
    }
    EXPECT_EQ(tools::programFor(tools::kIoreg), "/opt/tervix/platform/ioreg");
}

TEST(PlatformUUID, MachineIdBecomesAnUpperCaseUuid) {
    EXPECT_EQ(uuidFromMachineId("3d1219c7c4c5404aaa1f6d2a48adfda4\n"), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
    EXPECT_EQ(uuidFromMachineId(""), std::nullopt);
    EXPECT_EQ(uuidFromMachineId("3d1219c7c4c5404aaa1f6d2a48adfda"), std::nullopt);
    EXPECT_EQ(uuidFromMachineId("zz1219c7c4c5404aaa1f6d2a48adfda4"), std::nullopt);
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(text::isValidUtf8("plain, \xc3\xa9, \xe2\x82\xac, \xf0\x9f\x98\x80"));
    for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
        EXPECT_FALSE(text::isValidUtf8(bad)) << bad;
    }
}

}  // namespace
}  // namespace tervix::platform
