/*
 * End-to-end tests that run the built tvx-hook binary with its install options and check the files
 * it writes with jq, along with the JSON it prints on stdout. The HookInstall fixture owns a
 * Sandbox, and every child runs in that sandbox's environment, so each test starts from an empty
 * home. The files it checks are found under sandbox_.home(). The tests cover the full event set
 * and byte-identical reruns, a profile file that switches the copilot hooks off, and a failed
 * write reported both on stdout and in the log store. They also check that the written command
 * names the resolved binary when it is reached through a symlink, a PATH lookup, or a folder whose
 * name holds a blank or a quote.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "Platform/Log/Log.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace hook_install_test {
namespace {

// The path as built, which may pass through links; tests that compare command text use
// realProgramPath instead.
const std::string kProgram = tervix::testing::binDir() + "/tvx-hook";

std::string realProgramPath() {
    // canonical resolves every symlink and throws filesystem_error if the binary is missing, so
    // the expected command always names the real file, which is what the installer writes even
    // when run through a link.
    return std::filesystem::canonical(kProgram).string();
}

// The installer as the setup application runs it: one option, a fresh HOME, stdout read as JSON.
class HookInstall : public ::testing::Test {
protected:
    // The sandbox environment gives the installer the sandbox home. keepStdinOpen lets a test
    // catch a program that blocks on stdin, and the 20 s timeout bounds such a hang.
    testing::ChildResult run(const std::vector<std::string>& argv, bool keepStdinOpen = false) const {
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        options.keepStdinOpen = keepStdinOpen;
        options.timeout = std::chrono::seconds(20);
        return testing::runChild(argv, options);
    }

    // jq's raw answer for one file, without the line end.
    static std::string jq(const std::string& filter, const std::string& file) {
        // jq runs with the parent's environment. -j prints raw output with no trailing newline, so
        // string results compare directly. A failing filter is recorded as a test failure, but
        // whatever jq printed is still returned.
        auto result = testing::runChild({"jq", "-j", filter, file});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        return result.out;
    }

    // The program placed at `path` as a file of its own, so its own path is `path`.
    static void placeProgram(const std::string& path) {
        // Parent folders must exist before linking. The code tries a hard link and copies the file
        // when linking fails. Unlike a symlink, either result canonicalizes to `path` itself, so
        // the installer writes that path into its commands.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::error_code error;
        std::filesystem::create_hard_link(kProgram, path, error);
        if (error) std::filesystem::copy_file(kProgram, path);
    }

    std::string cursorFile() const { return sandbox_.home() + "/.cursor/hooks.json"; }
    std::string copilotFile() const { return sandbox_.home() + "/.copilot/hooks/tervix.json"; }

    testing::Sandbox sandbox_;
};

TEST_F(HookInstall, CursorIsWiredForEveryEventAndRerunsAreIdentical) {
    const auto first = run({kProgram, "--install-cursor"});
    EXPECT_EQ(first.out, R"({"installed":true})");
    EXPECT_EQ(first.exitCode, 0);
    // Keys are sorted before joining, so only the set matters: version 1 and exactly twelve
    // events, not the installer's key order.
    EXPECT_EQ(jq("[.version, (.hooks | length), (.hooks | keys | sort | join(\",\"))] | tostring", cursorFile()),
              R"([1,12,"afterAgentResponse,afterShellExecution,beforeMCPExecution,beforeShellExecution,)"
              R"(beforeSubmitPrompt,postToolUse,preToolUse,sessionEnd,sessionStart,stop,subagentStart,subagentStop"])");
    EXPECT_EQ(jq("keys | join(\",\")", cursorFile()), "hooks,version");
    // The canonical path is single-quoted, then followed by app and profile, so the shell that
    // runs the command sees one program argument.
    EXPECT_EQ(jq(".hooks.preToolUse[0].command", cursorFile()),
              "'" + realProgramPath() + "' --app cursor --profile cursor");

    // The rerun must leave the file byte-for-byte unchanged, not merely equivalent JSON.
    const std::string bytes = testing::readFile(cursorFile());
    EXPECT_EQ(run({kProgram, "--install-cursor"}).exitCode, 0);
    EXPECT_EQ(testing::readFile(cursorFile()), bytes);
}

TEST_F(HookInstall, CopilotIsWiredAndTheProfileCanSwitchItOff) {
    // Given both install options, only the copilot file is expected; the cursor file must stay
    // absent.
    const auto on = run({kProgram, "--install-cursor", "--install-copilot", "--app", "cursor"});
    EXPECT_EQ(on.out, R"({"installed":true})");
    EXPECT_FALSE(std::filesystem::exists(cursorFile()));
    EXPECT_EQ(jq("[.version, .disableAllHooks, (.hooks | length), .hooks.agentStop[0].type] | tostring", copilotFile()),
              R"([1,false,10,"command"])");

    // A guard-effective.json that disables copilot makes the next install still report installed
    // true, but write disableAllHooks true and an empty hooks object.
    testing::writeFile(sandbox_.home() + "/.tervix/guard-effective.json", R"({"hooks":{"copilot":{"enabled":false}}})");
    const auto off = run({kProgram, "--install-copilot"});
    EXPECT_EQ(off.out, R"({"installed":true})");
    EXPECT_EQ(jq("[.disableAllHooks, .hooks] | tostring", copilotFile()), "[true,{}]");
}

TEST_F(HookInstall, AFailedInstallSaysSoWithoutReadingStandardInput) {
    // A plain file where the ~/.cursor folder belongs makes the write fail.
    testing::writeFile(sandbox_.home() + "/.cursor", "a plain file where the folder belongs");
    // Standard input stays open and empty: a program that read it would never end.
    const auto failed = run({kProgram, "--install-cursor"}, true);
    // timedOut would mean the program waited on the open, empty stdin; the failure must instead
    // show as installed false with exit code 1.
    EXPECT_FALSE(failed.timedOut);
    EXPECT_EQ(failed.out, R"({"installed":false})");
    EXPECT_EQ(failed.exitCode, 1);

    size_t errors = 0;
    // Lines in other categories are skipped. Exactly one error in hook.cursor must name the file
    // with ~ rather than the sandbox path.
    for (const auto& entry : platform::readLogStore()) {
        if (entry.category != "hook.cursor") continue;
        EXPECT_EQ(entry.level, platform::LogLevel::Error);
        EXPECT_TRUE(entry.message.starts_with("failed to write ~/.cursor/hooks.json: ")) << entry.message;
        ++errors;
    }
    EXPECT_EQ(errors, 1u);
}

TEST_F(HookInstall, TheCommandNamesTheResolvedProgramFoundThroughALinkOrPath) {
    testing::TempDir links;
    // The symlink is made in a temp folder and points at the built binary; the test stops if it
    // cannot be created.
    ASSERT_EQ(::symlink(kProgram.c_str(), (links / "tvx-hook").c_str()), 0);
    const std::string expected = "'" + realProgramPath() + "' --app cursor --profile cursor";

    // Run through the link, the written command must still name the canonical target, not the
    // link.
    EXPECT_EQ(run({links / "tvx-hook", "--install-cursor"}).exitCode, 0);
    EXPECT_EQ(jq(".hooks.stop[0].command", cursorFile()), expected);

    // Run by name as a shell finds it: argument zero holds no "/".
    std::filesystem::remove(cursorFile());
    // PATH is replaced so the shell can find tvx-hook only through the link folder, and exec keeps
    // argument zero as the bare name.
    auto env = sandbox_.childEnvironment();
    for (auto& variable : env) {
        if (variable.starts_with("PATH=")) variable = "PATH=" + links.path() + ":/usr/bin:/bin";
    }
    testing::ChildOptions options;
    options.env = env;
    const auto byName = testing::runChild({"/bin/sh", "-c", "exec tvx-hook --install-cursor"}, options);
    EXPECT_EQ(byName.out, R"({"installed":true})");
    EXPECT_EQ(jq(".hooks.stop[0].command", cursorFile()), expected);
}

TEST_F(HookInstall, PathsWithABlankOrAQuoteGiveCommandsTheShellRuns) {
    testing::TempDir apps;
    // One folder name holds a blank and one holds single quotes; the installer's quoting must
    // survive both when /bin/sh runs the command.
    for (const std::string folder : {"Tervix Setup.app", "o'brien's tools"}) {
        const std::string program = apps / (folder + "/tvx-hook");
        placeProgram(program);
        ASSERT_EQ(run({program, "--install-cursor"}).exitCode, 0) << program;
        ASSERT_EQ(run({program, "--install-copilot"}).exitCode, 0) << program;

        // Each command as the tool runs it: through the shell, with a payload on standard input.
        testing::ChildOptions options;
        options.env = sandbox_.childEnvironment();
        // The ids are empty, yet an allow reply is expected, which shows the quoted command
        // reached the program and it read the payload.
        options.input = R"({"hook_event_name":"sessionEnd","conversation_id":""})";
        const auto cursor =
            testing::runChild({"/bin/sh", "-c", jq(".hooks.sessionEnd[0].command", cursorFile())}, options);
        EXPECT_EQ(cursor.exitCode, 0) << cursor.err;
        EXPECT_EQ(cursor.out, R"({"permission":"allow"})");

        options.input = R"({"hook_event_name":"agentStop","sessionId":""})";
        const auto copilot =
            testing::runChild({"/bin/sh", "-c", jq(".hooks.agentStop[0].command", copilotFile())}, options);
        EXPECT_EQ(copilot.exitCode, 0) << copilot.err;
        EXPECT_EQ(copilot.out, R"({"decision":"allow"})");
    }
}

}  // namespace
}  // namespace hook_install_test
}  // namespace tervix
