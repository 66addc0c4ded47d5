// The log store as a machine's users meet it: root's content filter writes its flow lines, the
// agent user's uploader reads them back through the `log` tool, and other users try to hide or
// forge them by making the store's folders and files first.
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "Platform/Log/Log.h"
#include "tests/support/AgentUserSandbox.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace log_store_users_test {
namespace {

constexpr uid_t kAgent = 47160;
constexpr uid_t kThird = 65534;  // nobody
constexpr const char* kFilterSubsystem = "dev.tervix.setup.flowmonitor";

std::string flowLine(const std::string& process) {
    return "ai-flow process=" + process + " sni=api.openai.com port=443 proto=tcp service=OpenAI flowid=F-" + process;
}

// Runs `argv` as `uid` in the sandbox.
testing::ChildResult runAs(uid_t uid, const testing::Sandbox& sandbox, const std::vector<std::string>& argv) {
    const std::string id = std::to_string(uid);
    std::vector<std::string> command{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
    command.insert(command.end(), argv.begin(), argv.end());
    testing::ChildOptions options;
    options.env = {"TERVIX_SANDBOX_ROOT=" + sandbox.root(), "PATH=/usr/bin:/bin", "TZ=UTC", "HOME=/"};
    return testing::runChild(command, options);
}

// Everything `uid` can make in the store: the store folder open to all, and for root, the agent
// user and itself a folder open to all and files in the store's forms, holding a flow line in
// the filter's subsystem that names `process`.
void plantAs(uid_t uid, const testing::Sandbox& sandbox, const std::string& process) {
    const std::string forged =
        platform::formatStoreLine({std::chrono::system_clock::now(), 1, platform::LogLevel::Default, kFilterSubsystem,
                                   "filter", flowLine(process)});
    const std::string script = R"(S="$1"; L="$2"; mkdir -p -m 1777 "$S"
for u in 0 )" + std::to_string(kAgent) +
                               " " + std::to_string(uid) +
                               R"(; do
  mkdir -m 0777 "$S/$u"; printf '%s' "$L" >> "$S/$u.log"; printf '%s' "$L" >> "$S/$u/entries.log"
done 2>/dev/null; exit 0)";
    const auto run = runAs(uid, sandbox, {"/bin/sh", "-c", script, "sh", platform::logStoreDirectory(), forged});
    ASSERT_EQ(run.exitCode, 0) << run.err;
}

// The messages of the filter's subsystem that the uploader's read prints.
std::vector<std::string> uploaderRead(uid_t reader, const testing::Sandbox& sandbox) {
    const auto run = runAs(reader, sandbox,
                           {tervix::testing::binDir() + "/platform/log", "show", "--style", "ndjson", "--info",
                            "--predicate", std::string("subsystem == \"") + kFilterSubsystem + "\""});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> messages;
    for (const auto& line : testing::lines(run.out)) {
        const size_t at = line.find("\"eventMessage\":\"");
        if (at != std::string::npos) messages.push_back(line.substr(at + 16, line.find('"', at + 16) - at - 16));
    }
    return messages;
}

// A third user plants the store's folders and files before root's services have written a
// line, and the agent user writes forged filter lines in every place it can: the uploader
// still reads root's lines, and only those.
TEST(LogStoreUsers, AnotherUserNeitherHidesNorForgesTheFiltersLines) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the filter's side runs here, the users through setpriv";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
    testing::Sandbox sandbox;
    const testing::TempDir homes;
    testing::openToAgentUser(sandbox, homes, kAgent);

    plantAs(kThird, sandbox, "third-before");
    platform::setLogSink(nullptr);
    const platform::Logger filter(kFilterSubsystem, "filter");
    filter.notice("%{public}s", flowLine("curl"));
    plantAs(kThird, sandbox, "third-after");
    plantAs(kAgent, sandbox, "agent");
    filter.notice("%{public}s", flowLine("wget"));

    const std::vector<std::string> expected{flowLine("curl"), flowLine("wget")};
    EXPECT_EQ(uploaderRead(kAgent, sandbox), expected);
    EXPECT_EQ(uploaderRead(0, sandbox), expected);
}

}  // namespace
}  // namespace log_store_users_test
}  // namespace tervix
