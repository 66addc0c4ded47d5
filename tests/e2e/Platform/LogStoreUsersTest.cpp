// The log store as a machine's users meet it: root's content filter writes its flow lines, the
// agent user's uploader reads them back through the `log` tool, and other users try to hide or
// forge them by making the store's folders and files first.
#include <unistd.h>

#include <chrono>
#include <ctime>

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

// The messages of `subsystem` that a read like the uploader's prints, from `start` on when given.
std::vector<std::string> uploaderRead(uid_t reader, const testing::Sandbox& sandbox,
                                      const std::string& subsystem = kFilterSubsystem, const std::string& start = "") {
    std::vector<std::string> argv{
        tervix::testing::binDir() + "/platform/log", "show", "--style", "ndjson", "--info", "--predicate",
        "subsystem == \"" + subsystem + "\""};
    if (!start.empty()) argv.insert(argv.end(), {"--start", start});
    const auto run = runAs(reader, sandbox, argv);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_FALSE(run.timedOut) << subsystem;
    std::vector<std::string> messages;
    for (const auto& line : testing::lines(run.out)) {
        const size_t at = line.find("\"eventMessage\":\"");
        if (at != std::string::npos) messages.push_back(line.substr(at + 16, line.find('"', at + 16) - at - 16));
    }
    return messages;
}

// Root's services write here; the other users' programs run through setpriv.
class LogStoreUsers : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: root's services write here, the users through setpriv";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
        testing::openToAgentUser(sandbox, homes_, kAgent);
    }

    testing::Sandbox sandbox;

private:
    const testing::TempDir homes_;
};

// A third user plants the store's folders and files before root's services have written a
// line, and the agent user writes forged filter lines in every place it can: the uploader
// still reads root's lines, and only those.
TEST_F(LogStoreUsers, AnotherUserNeitherHidesNorForgesTheFiltersLines) {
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

// The agent user writes lines in the name of root's services into its own file, one stamped far
// ahead, and makes its older file a 20 GiB hole: root's reads of those services print root's
// lines alone, and no read of root's, of a service's or of the user's own subsystem, stalls.
TEST_F(LogStoreUsers, TheAgentUserNeitherSpeaksForRootsServicesNorStallsTheirReaders) {
    ASSERT_TRUE(platform::prepareLogStoreFolder(kAgent));
    platform::setLogSink(nullptr);
    const std::vector<std::string> rootServices{kFilterSubsystem, "dev.tervix.sysextd"};
    for (const auto& subsystem : rootServices)
        platform::Logger(subsystem, "root").notice("root's own");

    std::string forged;
    for (const auto& subsystem : rootServices) {
        for (const auto when :
             {std::chrono::system_clock::now(), std::chrono::system_clock::now() + std::chrono::hours(24 * 365 * 50)}) {
            forged += platform::formatStoreLine({when, 1, platform::LogLevel::Default, subsystem, "root", "forged"});
        }
    }
    forged += platform::formatStoreLine(
        {std::chrono::system_clock::now(), 1, platform::LogLevel::Default, "dev.tervix.setup", "agent", "the agent's"});
    const std::string folder = platform::logStoreDirectory() + "/" + std::to_string(kAgent);
    const auto planted =
        runAs(kAgent, sandbox,
              {"/bin/sh", "-c", R"(printf '%s' "$2" >> "$1/entries.log" && truncate -s 20G "$1/entries.log.1")", "sh",
               folder, forged});
    ASSERT_EQ(planted.exitCode, 0) << planted.err;

    char start[32];
    const std::time_t hourAgo = std::time(nullptr) - 3600;
    std::tm tm{};
    ::gmtime_r(&hourAgo, &tm);
    ASSERT_GT(std::strftime(start, sizeof start, "%Y-%m-%d %H:%M:%S+0000", &tm), 0u);
    for (const auto& subsystem : rootServices) {
        SCOPED_TRACE(subsystem);
        EXPECT_EQ(uploaderRead(0, sandbox, subsystem, start), std::vector<std::string>{"root's own"});
        EXPECT_EQ(uploaderRead(kAgent, sandbox, subsystem), std::vector<std::string>{"root's own"});
    }
    EXPECT_EQ(uploaderRead(0, sandbox, "dev.tervix.setup", start), std::vector<std::string>{"the agent's"});
}

}  // namespace
}  // namespace log_store_users_test
}  // namespace tervix
