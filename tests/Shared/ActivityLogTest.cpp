#include "Shared/ActivityLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Platform/Json/Json.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Fork.h"
#include "tests/support/TempDir.h"

namespace tervix {
namespace {
using testing::Sandbox;

const platform::TimePoint kWholeSecond = std::chrono::system_clock::from_time_t(1765700000);

TEST(ActivityLog, LineIsByteExactWithSortedKeysAndEscapedSlashes) {
    EXPECT_EQ(ActivityLog::formatLine("hook", 42, kWholeSecond, "POST", "https://h/p", 200, 12, 0, "", std::nullopt),
              R"({"bytes":0,"daemon":"hook","method":"POST","ms":12,"pid":42,"status":200,)"
              R"("ts":"2025-12-14T08:13:20.000Z","url":"https:\/\/h\/p"})"
              "\n");
    EXPECT_EQ(ActivityLog::formatLine("hook", 1, kWholeSecond, "POST", "u", 0, 3, 0, "", "refused"),
              R"({"bytes":0,"daemon":"hook","error":"refused","method":"POST","ms":3,"pid":1,"status":0,)"
              R"("ts":"2025-12-14T08:13:20.000Z","url":"u"})"
              "\n");
    const std::string withSummary =
        ActivityLog::formatLine("flow-uploader", 1, kWholeSecond, "POST", "u", 201, 3, 9, "2 flows", "");
    EXPECT_NE(withSummary.find(R"("status":201,"summary":"2 flows","ts")"), std::string::npos);
    EXPECT_EQ(withSummary.find("error"), std::string::npos);
}

TEST(ActivityLog, UserinfoInUrlsIsMasked) {
    const std::string line =
        ActivityLog::formatLine("hook", 1, kWholeSecond, "GET", "https://user:pw@host:8443/api?x=1", 200, 1, 0, "", "");
    EXPECT_NE(line.find(R"("url":"https:\/\/***@host:8443\/api?x=1")"), std::string::npos) << line;
}

TEST(ActivityLog, FirstRecordCreatesTheFolderAndEachComponentItsFile) {
    Sandbox sandbox;
    ActivityLog::setComponent(ActivityLog::Component::Hook);
    ActivityLog::record("POST", "https://h/p", 200, 12, 5, "1 step");
    const std::string hookLog = sandbox.home() + "/.tervix/logs/hook.activity.jsonl";
    const std::string text = testing::readFile(hookLog);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    ASSERT_EQ(text.back(), '\n');
    auto entry = platform::json::parseObject(text);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["summary"], "1 step");
    EXPECT_EQ((*entry)["pid"], ::getpid());
    EXPECT_EQ((*entry)["ts"].get<std::string>().size(), 24u);

    ActivityLog::setComponent(ActivityLog::Component::PolicyDaemon);
    ActivityLog::record("GET", "https://h/q", 304, 1, 0, "");
    EXPECT_NE(testing::readFile(sandbox.home() + "/.tervix/logs/policy-daemon.activity.jsonl")
                  .find(R"("daemon":"policy-daemon")"),
              std::string::npos);
    EXPECT_EQ(testing::readFile(hookLog), text);
}

TEST(ActivityLog, LogsPathHeldByAPlainFileFailsSilently) {
    Sandbox sandbox;
    testing::writeFile(sandbox.home() + "/.tervix/logs", "not a folder");
    ActivityLog::setComponent(ActivityLog::Component::Hook);
    EXPECT_NO_THROW(ActivityLog::record("POST", "u", 0, 0, 0, ""));
    EXPECT_EQ(testing::readFile(sandbox.home() + "/.tervix/logs"), "not a folder");
}

TEST(ActivityLog, ParallelProcessesAppendWholeLines) {
    Sandbox sandbox;
    ActivityLog::setComponent(ActivityLog::Component::CoworkWatcher);
    auto pids = testing::forkChildren(32, [](int i) {
        for (int n = 0; n < 200; ++n) {
            ActivityLog::record("POST", "https://host/api/v1/observe/runs/" + std::to_string(i) + "/steps/", 200, n,
                                n * 3, "1 step",
                                n % 7 == 0 ? std::optional<std::string_view>("timed out") : std::nullopt);
        }
    });
    ASSERT_TRUE(testing::waitAll(pids));
    const std::string file = sandbox.home() + "/.tervix/logs/cowork-watcher.activity.jsonl";
    // jq reads every line as one object; a torn or interleaved line would fail it.
    testing::ChildOptions options;
    options.input = testing::readFile(file);
    auto jq = testing::runChild({"jq", "-c", "-S", "."}, options);
    ASSERT_EQ(jq.exitCode, 0) << jq.err;
    EXPECT_EQ(std::count(jq.out.begin(), jq.out.end(), '\n'), 6400);

    // jq's sorted compact form equals each line, once "\/" is read back as "/".
    std::string original = testing::readFile(file);
    std::string unescaped;
    for (size_t i = 0; i < original.size(); ++i) {
        if (original[i] == '\\' && i + 1 < original.size() && original[i + 1] == '/') continue;
        unescaped += original[i];
    }
    EXPECT_EQ(jq.out, unescaped);
}

}  // namespace
}  // namespace tervix
